#!/usr/bin/env python3
"""Counts the tests that did not run in ctest passes, from their JUnit files.

  skipped_tests.py [--allow] PASS.xml...

Each file is one ctest pass (its name without .xml names the pass). A test ctest
reports as skipped (a script's exit status 77, a gtest GTEST_SKIP), not run or
disabled is listed with the pass and the reason it printed. Exits 1 when any test
did not run, unless --allow, and when a file is missing or holds no test: a pass
that ran nothing has proven nothing.
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

RAN = {"run", "fail"}


def reason(case):
    """The line that says why: a script's last "SKIP..." line (a script that skipped
    parts of itself sums them up last), the message under gtest's "Skipped", or
    ctest's own."""
    out = case.findtext("system-out") or ""
    lines = [line.strip() for line in out.splitlines()]
    for line in reversed(lines):
        if line.startswith("SKIP"):
            return line
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            message = next((l for l in lines[i + 1:] if l), "")
            if message and not message.startswith("[  SKIPPED ]"):
                return message
            return "GTEST_SKIP without a message"
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        return skipped.get("message")
    return f"status {case.get('status')}"


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--allow", action="store_true", help="report skipped tests but pass")
    p.add_argument("results", nargs="+")
    a = p.parse_args(argv)
    skipped, broken, total = [], [], 0
    for path in a.results:
        name = os.path.basename(path).removesuffix(".xml")
        try:
            cases = ET.parse(path).getroot().iter("testcase")
        except OSError:
            broken.append(f"{name}: no results: the pass did not run")
            continue
        except ET.ParseError as e:
            broken.append(f"{name}: results unreadable ({e})")
            continue
        count = 0
        for case in cases:
            count += 1
            if case.get("status") not in RAN:
                skipped.append((name, case.get("name"), reason(case)))
        if count == 0:
            broken.append(f"{name}: no test ran")
        total += count
    for line in broken:
        print(f"[dev] {line}")
    if not skipped:
        print(f"[dev] skipped tests: none of {total}")
        return 1 if broken else 0
    print(f"[dev] skipped tests: {len(skipped)} of {total}")
    for pass_name, test, why in skipped:
        print(f"  {test} ({pass_name}): {why}")
    if a.allow:
        print("[dev] skipped tests allowed (--allow-skips or SONVEX_ALLOW_SKIPS=1)")
        return 1 if broken else 0
    print("[dev] a skipped test is a failure: the set-up lacks what it needs "
          "(./dev test --allow-skips or SONVEX_ALLOW_SKIPS=1 accepts them)")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

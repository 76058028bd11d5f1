#!/usr/bin/env python3
"""Fails, naming each offending include, when code includes upward.

Components and the folders of sonvex-core are layered: a file may include its own
folder and anything below it, never above, and never another folder's detail/.
Test files (x_test.cpp, x_bench.cpp, x_testing.*, testing/) follow the same rule
as the folder they sit in, except that a test or benchmark may include the test
helpers (x_testing.hpp) of any component (they are linked in by name, as the
counting operator new is). JSON is included through sonvex-audio/json_instances.hpp,
which declares its types extern. Usage: include_graph.py [REPO_ROOT]
"""
import pathlib
import re
import sys

# Lower first; a component may include those before it (and itself).
COMPONENTS = ["sonvex-log", "sonvex-protocol", "sonvex-infer", "sonvex-audio",
              "sonvex-plugin", "sonvex-core", "sonvex-cli", "sonvex-tui", "app",
              "tools", "tests"]
# Components of one rank may not include each other.
# The audio stages run the inference engine's models, so infer sits below audio.
RANK = {"sonvex-log": 0, "sonvex-protocol": 1, "sonvex-infer": 1, "sonvex-audio": 2,
        "sonvex-plugin": 3, "sonvex-core": 4, "sonvex-cli": 5, "sonvex-tui": 5,
        "app": 5, "tools": 6, "tests": 6}
# The folders of sonvex-core, lower first ("." is the component's root files).
CORE_FOLDERS = ["runtime", "platform", "net", "config", "discovery", ".", "session", "voice",
                "plugins", "settings", "transport", "server", "modes", "terminal", "testing"]
# What runs on the audio and output threads lives in voice/ and leans on nothing of the
# core but these folders: the threads must not reach code that may block (the network,
# the disk, the plugin host, the server's start and stop).
VOICE_MAY_INCLUDE = {"voice", "runtime", "config", "session"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The JSON types are declared extern there and instantiated once; a unit that includes
# the library's header itself compiles its own copy.
JSON_HEADER = re.compile(r'^\s*#\s*include\s+<nlohmann/json\.hpp>', re.M)
JSON_HOME = "sonvex-audio/json_instances"


def core_folder(rel):
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 else "."


def check(root):
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".c") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        component = rel.split("/")[0]
        if component not in RANK or rel.startswith(("build", ".")):
            continue
        text = path.read_text(errors="replace")
        if JSON_HEADER.search(text) and not rel.startswith(JSON_HOME):
            problems.append(f"{rel}: #include <nlohmann/json.hpp>; include "
                            f"\"{JSON_HOME}.hpp\" instead")
        for target in INCLUDE.findall(text):
            to = target.split("/")[0]
            if to not in RANK:
                continue  # a neighbour ("wav.hpp") or a library
            where = f"{rel}: #include \"{target}\""
            if "/detail/" in target and not rel.startswith(target.rsplit("/detail/", 1)[0] + "/"):
                problems.append(f"{where} reaches into another folder's detail/")
                continue
            if to != component:
                # A test may use the shared test helpers (x_testing.hpp) of
                # another component, such as the counting operator new.
                if (target.endswith("_testing.hpp")
                        and re.search(r"(_test|_bench)\.cpp$", rel)):
                    continue
                if RANK[to] >= RANK[component]:
                    problems.append(f"{where} includes {to}, which is not below {component}")
                continue
            if component == "sonvex-core":
                mine, theirs = core_folder(rel), core_folder(target)
                if mine == "testing" or theirs == mine:
                    continue
                if theirs == "testing" and re.search(r"(_test|_bench|_testing)\.", rel):
                    continue
                if mine == "voice" and theirs not in VOICE_MAY_INCLUDE:
                    problems.append(f"{where}: voice/ includes only {sorted(VOICE_MAY_INCLUDE)}")
                    continue
                if CORE_FOLDERS.index(theirs) > CORE_FOLDERS.index(mine):
                    problems.append(f"{where}: {mine}/ includes {theirs}/, which is above it")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

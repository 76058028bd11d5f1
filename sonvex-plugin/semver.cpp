/*
 * Parses versions and version requirements, orders versions and tests a version against a
 * requirement. The parsers use one string_view as a cursor: numeric, dot and identifiers take what
 * they accept off its front, or return an error text that is passed up unchanged. A requirement is
 * a comma-separated list of comparators that must all hold, with a further condition for
 * pre-release versions. Comparators and version ordering share compare_pre, so both rank
 * pre-releases alike.
 */
#include "sonvex-plugin/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace sonvex_plugin::semver {
namespace {

// Checked after each comparator is added: 32 are accepted and the 33rd is an error.
constexpr std::size_t kMaxComparators = 32;

enum class Pos { Major, Minor, Patch, Pre, Build };

// These words are inserted into the error messages, so changing one changes what callers see.
std::string_view pos_name(Pos p) {
  switch (p) {
    case Pos::Major:
      return "major version number";
    case Pos::Minor:
      return "minor version number";
    case Pos::Patch:
      return "patch version number";
    case Pos::Pre:
      return "pre-release identifier";
    case Pos::Build:
      return "build metadata";
  }
  return "";
}

// Plain range tests take any char value and ignore the locale, unlike std::isdigit, which is
// undefined for negative ones.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
std::string quoted(char c) { return fmt::format("'{}'", c); }

using Fail = std::unexpected<std::string>;

// Takes the run of digits at the front of text. On failure text is left as it was; on success it
// starts at the first character after the number.
std::expected<std::uint64_t, std::string> numeric(std::string_view& text, Pos pos) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) {
    if (text.empty())
      return Fail(fmt::format("unexpected end of input while parsing {}", pos_name(pos)));
    return Fail(
        fmt::format("unexpected character {} while parsing {}", quoted(text[0]), pos_name(pos)));
  }
  // "0" is a valid number but "01" is not.
  if (n > 1 && text[0] == '0')
    return Fail(fmt::format("invalid leading zero in {}", pos_name(pos)));
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + n, value);
  // With at least one digit present, overflow is the only error left: 18446744073709551615 fits
  // and 18446744073709551616 does not.
  if (ec != std::errc{}) return Fail(fmt::format("value of {} exceeds u64::MAX", pos_name(pos)));
  text.remove_prefix(n);
  return value;
}

// pos names the number just read, as the messages speak of what the dot should follow.
std::expected<void, std::string> dot(std::string_view& text, Pos pos) {
  if (text.empty())
    return Fail(fmt::format("unexpected end of input while parsing {}", pos_name(pos)));
  if (text[0] != '.')
    return Fail(fmt::format("unexpected character {} after {}", quoted(text[0]), pos_name(pos)));
  text.remove_prefix(1);
  return {};
}

// Dot-separated identifiers up to the first character that cannot belong to them.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view& text, Pos pos) {
  std::vector<std::string> out;
  while (true) {
    std::size_t n = 0;
    while (n < text.size() && is_ident_char(text[n])) ++n;
    if (n == 0) {
      // These characters can only end or separate identifiers, so the segment before them is
      // empty, as in "1.0.0-" or "1.0.0-a..b". Other characters are reported by themselves.
      if (text.empty() || text[0] == '.' || text[0] == '+' || text[0] == ',' || text[0] == ' ') {
        return Fail(fmt::format("empty identifier segment in {}", pos_name(pos)));
      }
      return Fail(
          fmt::format("unexpected character {} while parsing {}", quoted(text[0]), pos_name(pos)));
    }
    std::string_view id = text.substr(0, n);
    const bool all_digits = std::all_of(id.begin(), id.end(), is_digit);
    // Only pre-release numbers refuse leading zeros: "1.0.0-01" fails, while "1.0.0+01" and
    // "1.0.0-0a" pass.
    if (pos == Pos::Pre && all_digits && id.size() > 1 && id[0] == '0') {
      return Fail(fmt::format("invalid leading zero in {}", pos_name(pos)));
    }
    out.emplace_back(id);
    text.remove_prefix(n);
    // Stops without taking the next character, so the caller can still see a "+", a comma or a
    // space.
    if (text.empty() || text[0] != '.') return out;
    text.remove_prefix(1);
  }
}

// Compares pair by pair and lets the first difference decide. In a pre-release, "rc.2" is below
// "rc.10" because the shorter number is smaller.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = std::all_of(a[i].begin(), a[i].end(), is_digit);
    const bool bn = std::all_of(b[i].begin(), b[i].end(), is_digit);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      // Numbers compare by value: a longer text (without leading zeros) is larger.
      c = a[i].size() <=> b[i].size();
      if (c == 0) c = a[i] <=> b[i];
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens, so "1" is below "alpha".
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i] <=> b[i];
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

std::strong_ordering compare_pre(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  // The sizes are swapped on purpose: for 1.0.0 against 1.0.0-rc.1 this compares 2 with 0, so the
  // release is greater. Two empty lists come out equal.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // none ranks above any
  return compare_identifiers(a, b);
}

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

}  // namespace

std::string Version::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  auto join = [](const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "." : "") + ids[i];
    return out;
  };
  if (!pre.empty()) s += "-" + join(pre);
  if (!build.empty()) s += "+" + join(build);
  return s;
}

// The whole text must be a version with all three numbers; spaces are not trimmed, so " 1.2.3"
// fails at the major number.
std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return Fail("empty string, expected a semver version");
  Version v;
  auto major = numeric(text, Pos::Major);
  if (!major) return Fail(major.error());
  if (auto d = dot(text, Pos::Major); !d) return Fail(d.error());
  auto minor = numeric(text, Pos::Minor);
  if (!minor) return Fail(minor.error());
  if (auto d = dot(text, Pos::Minor); !d) return Fail(d.error());
  auto patch = numeric(text, Pos::Patch);
  if (!patch) return Fail(patch.error());
  v.major = *major, v.minor = *minor, v.patch = *patch;
  Pos last = Pos::Patch;
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    auto pre = identifiers(text, Pos::Pre);
    if (!pre) return Fail(pre.error());
    v.pre = std::move(*pre);
    last = Pos::Pre;
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    auto build = identifiers(text, Pos::Build);
    if (!build) return Fail(build.error());
    v.build = std::move(*build);
    last = Pos::Build;
  }
  if (!text.empty()) {
    return Fail(fmt::format("unexpected character {} after {}", quoted(text[0]), pos_name(last)));
  }
  return v;
}

// Ignores build metadata, so 1.0.0+a and 1.0.0+b are equal here; total_order tells them apart.
std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

std::strong_ordering total_order(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  // Unlike a pre-release, build metadata raises the rank: 1.0.0 comes before 1.0.0+a.
  if (a.build.empty() || b.build.empty()) return a.build.size() <=> b.build.size();
  return compare_identifiers(a.build, b.build);
}

// A part left out of the comparator is empty and matches loosely. The operators are built from
// three tests, exact, greater and less, which decide at the first part that differs. Build
// metadata of v plays no role.
bool Comparator::matches(const Version& v) const {
  // (patch, pre) of v against this comparator's, when both are given.
  auto cmp_patch_pre = [&] {
    if (auto c = v.patch <=> *patch; c != 0) return c;
    return compare_pre(v.pre, pre);
  };
  auto exact = [&] {
    if (v.major != major) return false;
    if (minor && v.minor != *minor) return false;
    if (patch) return cmp_patch_pre() == 0;
    return true;
  };
  // A missing part means no version under that prefix is greater: ">1.2" refuses 1.2.9 and accepts
  // 1.3.0.
  auto greater = [&] {
    if (v.major != major) return v.major > major;
    if (!minor) return false;
    if (v.minor != *minor) return v.minor > *minor;
    if (!patch) return false;
    return cmp_patch_pre() > 0;
  };
  auto less = [&] {
    if (v.major != major) return v.major < major;
    if (!minor) return false;
    if (v.minor != *minor) return v.minor < *minor;
    if (!patch) return false;
    return cmp_patch_pre() < 0;
  };
  switch (op) {
    case Op::Exact:
    case Op::Wildcard:
      return exact();
    case Op::Greater:
      return greater();
    case Op::GreaterEq:
      // exact covers the whole prefix, so ">=1.2" accepts 1.2.0 and "<=1.2" still accepts 1.2.9.
      return exact() || greater();
    case Op::Less:
      return less();
    case Op::LessEq:
      return exact() || less();
    // Tilde fixes the parts given before the patch: "~1.2.3" accepts 1.2.9 but not 1.3.0, and "~1"
    // accepts any 1.x.y.
    case Op::Tilde:
      if (v.major != major) return false;
      if (minor && v.minor != *minor) return false;
      if (patch) return cmp_patch_pre() >= 0;
      return true;
    // Caret lets versions rise as long as the leftmost nonzero part stays the same. The cases
    // below run from the fewest parts given to all three, so minor and patch are set wherever they
    // are read.
    case Op::Caret:
      if (v.major != major) return false;
      if (!minor) return true;
      // "^1.2" accepts 1.5.0, but "^0.2" accepts only 0.2.x.
      if (!patch) {
        if (major > 0) return v.minor >= *minor;
        return v.minor == *minor;
      }
      if (major > 0) {
        if (v.minor != *minor) return v.minor > *minor;
        return cmp_patch_pre() >= 0;
      }
      // "^0.2.3" accepts 0.2.7 and refuses 0.3.0.
      if (*minor > 0) {
        if (v.minor != *minor) return false;
        return cmp_patch_pre() >= 0;
      }
      // With major and minor both zero the patch is fixed too: "^0.0.3" accepts only 0.0.3.
      if (v.minor != *minor) return false;
      return cmp_patch_pre() == 0;
  }
  return false;
}

// With no comparators the loop passes everything, but a pre-release version must still be named by
// some comparator, so "*" refuses 1.0.0-rc.1.
bool Requirement::matches(const Version& v) const {
  for (const auto& c : comparators) {
    if (!c.matches(v)) return false;
  }
  if (v.pre.empty()) return true;
  // A pre-release counts only if some comparator has a pre-release on the same three numbers.
  // "^1.2.3-beta" accepts 1.2.3-rc, but not 1.2.4-alpha, although the caret test alone would.
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
  });
}

// Reads comparators separated by commas, with spaces allowed around each one and after its
// operator. An empty text fails for want of a major number.
std::expected<Requirement, std::string> parse_requirement(std::string_view text) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  Requirement req;
  trim(text);
  // A lone wildcard is the requirement that every version meets.
  if (!text.empty() && is_wildcard(text[0])) {
    const char w = text[0];
    text.remove_prefix(1);
    trim(text);
    // Returns with no comparators, which Requirement::matches treats as no limit on release
    // versions.
    if (text.empty()) return req;
    if (text[0] == ',')
      return Fail(
          fmt::format("wildcard req ({}) must be the only comparator in the version req", w));
    return Fail("unexpected character after wildcard in version req");
  }
  while (true) {
    Comparator c;
    // The two-character operators are tried first; otherwise ">" would match and leave "=" where a
    // number is expected.
    if (text.starts_with(">=")) {
      c.op = Op::GreaterEq, text.remove_prefix(2);
    } else if (text.starts_with("<=")) {
      c.op = Op::LessEq, text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '>') {
      c.op = Op::Greater, text.remove_prefix(1);
    } else if (!text.empty() && text[0] == '<') {
      c.op = Op::Less, text.remove_prefix(1);
    } else if (!text.empty() && text[0] == '=') {
      c.op = Op::Exact, text.remove_prefix(1);
    } else if (!text.empty() && text[0] == '~') {
      c.op = Op::Tilde, text.remove_prefix(1);
    } else if (!text.empty() && text[0] == '^') {
      c.op = Op::Caret, text.remove_prefix(1);
    }
    trim(text);
    // Catches a bare wildcard after an operator or a comma, such as ">*" or "1, *".
    if (!text.empty() && is_wildcard(text[0])) {
      return Fail(
          fmt::format("wildcard req ({}) must be the only comparator in the version req", text[0]));
    }
    auto major = numeric(text, Pos::Major);
    if (!major) return Fail(major.error());
    c.major = *major;
    Pos last = Pos::Major;
    bool wildcard = false;
    // Each further part is read only after a dot, so "1" and "1.2" end early and leave the
    // remaining fields empty.
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      if (!text.empty() && is_wildcard(text[0])) {
        text.remove_prefix(1);
        wildcard = true;
      } else {
        auto minor = numeric(text, Pos::Minor);
        if (!minor) return Fail(minor.error());
        c.minor = *minor;
        last = Pos::Minor;
        if (!text.empty() && text[0] == '.') {
          text.remove_prefix(1);
          if (!text.empty() && is_wildcard(text[0])) {
            text.remove_prefix(1);
            wildcard = true;
          } else {
            auto patch = numeric(text, Pos::Patch);
            if (!patch) return Fail(patch.error());
            c.patch = *patch;
            last = Pos::Patch;
            if (!text.empty() && text[0] == '-') {
              text.remove_prefix(1);
              auto pre = identifiers(text, Pos::Pre);
              if (!pre) return Fail(pre.error());
              c.pre = std::move(*pre);
              last = Pos::Pre;
            }
            if (!text.empty() && text[0] == '+') {
              text.remove_prefix(1);
              // Checked for form only, so "=1.2.3+a" matches 1.2.3+b.
              auto build = identifiers(text, Pos::Build);  // accepted and ignored
              if (!build) return Fail(build.error());
              last = Pos::Build;
            }
          }
        }
      }
    }
    if (wildcard) {
      // Under Caret, "^1.2.*" would also accept 1.3.0, as "^1.2" does; Wildcard goes through exact
      // and keeps it to 1.2.x. Other operators stay as written.
      if (c.op == Op::Caret) c.op = Op::Wildcard;
      if (!text.empty() && text[0] == '.' && text.size() > 1 && is_wildcard(text[1]))
        text.remove_prefix(2);
    }
    req.comparators.push_back(std::move(c));
    if (req.comparators.size() > kMaxComparators)
      return Fail("excessive number of version comparators");
    trim(text);
    if (text.empty()) return req;
    // Only spaces were skipped, so "1.2 3" fails with "expected comma after minor version number,
    // found '3'".
    if (text[0] != ',') {
      return Fail(
          fmt::format("expected comma after {}, found {}", pos_name(last), quoted(text[0])));
    }
    // The loop now expects another comparator, so a trailing comma as in "1.2," is an error.
    text.remove_prefix(1);
    trim(text);
  }
}

}  // namespace sonvex_plugin::semver

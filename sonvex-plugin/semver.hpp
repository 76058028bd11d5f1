#pragma once
// Semantic versions and version requirements, for the manifest rules, dependency
// checks, update checks and the version bump. Parser messages name the position
// ("major version number", …, "build metadata") and the character in quotes.
//
//   auto v = semver::parse_version("1.0.0-beta.1+build.5");
//   auto r = semver::parse_requirement(">=1.2, <2");
//   if (v && r && r->matches(*v)) ...
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_plugin::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers, empty when none
  std::vector<std::string> build;  // likewise

  bool operator==(const Version&) const = default;
  [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// Semantic-version precedence: build metadata is ignored; a pre-release ranks below
// the same version without one.
[[nodiscard]] std::strong_ordering precedence(const Version& a, const Version& b);
// Precedence, then build metadata: a version with build metadata ranks above the same
// version without; two build parts compare like pre-release identifiers.
[[nodiscard]] std::strong_ordering total_order(const Version& a, const Version& b);

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
  [[nodiscard]] bool matches(const Version& v) const;
};

// A list of comparators that must all hold ("*" is the empty list). A bare version
// means "^". A pre-release version matches only when a comparator names the same
// major.minor.patch with a pre-release.
struct Requirement {
  std::vector<Comparator> comparators;
  [[nodiscard]] bool matches(const Version& v) const;
};

[[nodiscard]] std::expected<Requirement, std::string> parse_requirement(std::string_view text);

}  // namespace sonvex_plugin::semver

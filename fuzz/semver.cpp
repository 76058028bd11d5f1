// Versions and version requirements as manifests and update feeds write them. A
// version that parses prints back to text that parses to the same version, and the
// orders are consistent: precedence ignores build metadata and total_order refines it.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-plugin/semver.hpp"

namespace semver = sonvex_plugin::semver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonvex_fuzz::FuzzInput in(data, size);
  const std::string_view first = in.take_text();
  const std::string_view second = in.take_text();
  const std::string_view requirement_text = in.take_text(true);

  auto a = semver::parse_version(first);
  auto b = semver::parse_version(second);
  auto requirement = semver::parse_requirement(requirement_text);
  if (!a) SONVEX_FUZZ_CHECK(!a.error().empty());
  if (!requirement) SONVEX_FUZZ_CHECK(!requirement.error().empty());
  if (a) {
    auto again = semver::parse_version(a->to_string());
    SONVEX_FUZZ_CHECK(again.has_value() && *again == *a);
    SONVEX_FUZZ_CHECK(semver::precedence(*a, *a) == std::strong_ordering::equal);
    SONVEX_FUZZ_CHECK(semver::total_order(*a, *a) == std::strong_ordering::equal);
    if (requirement) (void)requirement->matches(*a);
  }
  if (a && b) {
    const auto p = semver::precedence(*a, *b);
    const auto t = semver::total_order(*a, *b);
    SONVEX_FUZZ_CHECK(semver::precedence(*b, *a) == 0 <=> p);
    SONVEX_FUZZ_CHECK(semver::total_order(*b, *a) == 0 <=> t);
    if (p != 0) SONVEX_FUZZ_CHECK(t == p);
    SONVEX_FUZZ_CHECK((t == 0) == (*a == *b));
  }
  return 0;
}

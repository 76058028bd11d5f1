/*
 * Runs the parser over a table of raw datagrams, checking which are dropped and where an accepted
 * payload lies.
 */
#include "sonvex-core/transport/datagram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvex_core::transport::udp {
namespace {

// The length field takes declared while carried sets how many bytes really follow, so the two can
// disagree.
std::vector<std::uint8_t> datagram(const char magic[4], std::uint32_t declared,
                                   std::size_t carried) {
  // Each cast keeps the low eight bits, so 65'536 becomes 0, 1, 0, 0.
  std::vector<std::uint8_t> d = {std::uint8_t(magic[0]),       std::uint8_t(magic[1]),
                                 std::uint8_t(magic[2]),       std::uint8_t(magic[3]),
                                 std::uint8_t(declared >> 24), std::uint8_t(declared >> 16),
                                 std::uint8_t(declared >> 8),  std::uint8_t(declared)};
  for (std::size_t i = 0; i < carried; ++i) d.push_back(std::uint8_t(i));
  return d;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Zero differs from none: a bare header is accepted with an empty payload.
  std::optional<std::size_t> payload;  // none: dropped
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of dumping the
// struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"SevenBytes", {'S', 'o', 'n', 'U', 0, 0, 0}, std::nullopt},
    {"HeaderOnly", datagram("SonU", 0, 0), 0},
    {"OtherMagic", datagram("Sonv", 4, 4), std::nullopt},
    {"TopBitSet", datagram("SonU", 0x8000'0004u, 4), std::nullopt},
    {"OverLimit", datagram("SonU", 65'537, 65'537), std::nullopt},
    {"AtLimit", datagram("SonU", 65'536, 65'536), 65'536},
    {"ShortByOne", datagram("SonU", 100, 99), std::nullopt},
    {"TrailingBytesIgnored", datagram("SonU", 100, 150), 100},
};

class ParseDatagram : public ::testing::TestWithParam<Case> {};

TEST_P(ParseDatagram, KeepsOnlyWellFormedPayloads) {
  const auto& c = GetParam();
  auto got = parse_datagram(c.bytes);
  // Stops the test on a mismatch, so c.payload holds a value wherever it is dereferenced below.
  ASSERT_EQ(got.has_value(), c.payload.has_value());
  if (got) {
    EXPECT_EQ(got->size(), *c.payload);
    // Equal pointers show that the result borrows from the input, just past the header.
    EXPECT_EQ(got->data(), c.bytes.data() + kDatagramHeaderSize);
  }
}

// GoogleTest requires these names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(All, ParseDatagram, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sonvex_core::transport::udp

/*
 * Pins down which texts count as a canonical HTTP(S) origin and what the list check reports. A
 * table of named cases feeds one parameterised test of validate_origin, so each row runs and fails
 * under its own name. Two plain tests then cover validate_allowed_origins: lists that pass, and
 * the exact error text for a list that does not. The rule behind the table is that a text is
 * accepted only when parsing it as a URL and serialising its origin gives back the same
 * characters.
 */
#include "sonvex-core/config/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvex_core::config {
namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. The text is a std::string because one row is built by joining pieces at run time.
struct OriginCase {
  const char* name;
  std::string text;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OriginCase; without it a failing parameter would be printed as raw bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

const std::vector<OriginCase> kOrigins = {
    // Plain hosts and ports.
    {"HttpsHostWithPort", "https://x.y:8443", true},
    {"HttpsDeviceName", "https://sonvex-pc.lan", true},
    {"HttpIpv4WithPort", "http://127.0.0.1:8080", true},
    {"PortZero", "http://a:0", true},
    {"PortMax", "http://a:65535", true},
    {"PortAboveMax", "http://a:65536", false},
    {"PortHuge", "http://a:99999999999999999999", false},
    {"PortEmpty", "http://a:", false},
    {"PortLeadingZero", "http://a:080", false},
    {"PortLeadingZeroNonDefault", "http://a:08080", false},
    {"PortTwoZeros", "http://a:00", false},
    {"PortNotDigits", "http://a:8x", false},
    {"PortTwice", "http://a:1:2", false},
    {"HttpsDefaultPortWritten", "https://x.com:443", false},
    {"HttpDefaultPortWritten", "http://x.com:80", false},
    {"OtherSchemesDefaultPort", "https://x.com:80", true},
    // Shape of the text around the host.
    {"TrailingSlash", "https://x.y:8443/", false},
    {"Path", "https://x.com/a", false},
    {"Query", "https://x.com?q", false},
    {"Fragment", "https://x.com#f", false},
    {"BackslashAfterHost", "https://x.com\\", false},
    {"BackslashesForSlashes", "https:\\\\x.com", false},
    {"NoSlashes", "http:x.com", false},
    {"OneSlash", "http:/x.com", false},
    {"ThreeSlashes", "http:///x.com", false},
    {"BlankBefore", " https://x.com", false},
    {"BlankAfter", "https://x.com ", false},
    {"TabInside", "https://x.\tcom", false},
    {"NewlineInside", "https://x.com\n", false},
    {"UpperCaseScheme", "HTTP://x.com", false},
    {"UpperCaseHost", "https://X.com", false},
    {"WebSocketScheme", "wss://x.com", false},
    {"FileScheme", "file://x", false},
    {"Empty", "", false},
    {"EmptyHost", "http://", false},
    {"EmptyHostWithPort", "http://:80", false},
    {"UserName", "https://u@x.com", false},
    {"EmptyCredentials", "https://:@x.com", false},
    {"Wildcard", "https://*.example.com", false},
    {"PercentEncodedHost", "http://%61.b", false},
    {"NativeInternationalHost", "https://b\u00fccher.de", false},
    {"ForbiddenHostCodePoint", "http://a^b", false},
    {"NonForbiddenPunctuation", "http://!\"$&'()+,-.;=_`{}~", true},
    // Domains: kept as written once lower case.
    {"TrailingDotKept", "http://a.b.", true},
    {"OnlyDot", "http://.", true},
    {"EmptyLabels", "http://a..b", true},
    {"LongDomainNoLengthCheck", "http://" + std::string(300, 'a') + ".example", true},
    {"LastLabelHexIsNumber", "http://a.0x", false},
    {"LastLabelDigits", "http://a.1", false},
    {"LastLabelNotHex", "http://a.0x1g", true},
    // IPv4: only dotted decimal survives serialisation.
    {"Ipv4Short", "http://127.1", false},
    {"Ipv4Hex", "http://0x7f.0.0.1", false},
    {"Ipv4Octal", "http://010.0.0.1", false},
    {"Ipv4BadOctal", "http://1.2.3.09", false},
    {"Ipv4TrailingDot", "http://1.2.3.4.", false},
    {"Ipv4OctetTooLarge", "http://999.1.1.1", false},
    {"Ipv4FiveParts", "http://1.2.3.4.5", false},
    {"Ipv4SingleNumber", "http://2130706433", false},
    {"Ipv4AllZero", "http://0.0.0.0", true},
    {"Ipv4Broadcast", "https://255.255.255.255:1", true},
    // IPv6: lower-case shortest form only.
    {"Ipv6Loopback", "http://[::1]", true},
    {"Ipv6LoopbackWithPort", "http://[::1]:8443", true},
    {"Ipv6Unspecified", "http://[::]", true},
    {"Ipv6TrailingZeros", "http://[1::]", true},
    {"Ipv6LongestRunCompressed", "http://[1:0:0:1::1]", true},
    {"Ipv6SingleZeroKept", "http://[1:0:1:1:1:1:1:1]", true},
    {"Ipv6Uncompressed", "http://[0:0:0:0:0:0:0:1]", false},
    {"Ipv6UpperCase", "http://[::A]", false},
    {"Ipv6LeadingZeros", "http://[::01]", false},
    {"Ipv6ShorterRunCompressed", "http://[1::1:0:0:0:1]", false},
    {"Ipv6SingleZeroCompressed", "http://[1::1:1:1:1:1:1]", false},
    {"Ipv6Ipv4Mapped", "http://[::ffff:127.0.0.1]", false},
    {"Ipv6Ipv4MappedAsHex", "http://[::ffff:7f00:1]", true},
    {"Ipv6Unclosed", "http://[::1", false},
    {"Ipv6Empty", "http://[]", false},
    {"Ipv6TextAfter", "http://[::1]x", false},
    {"Ipv6TwoCompressions", "http://[1::2::3]", false},
    {"Ipv6NinePieces", "http://[1:2:3:4:5:6:7:8:9]", false},
    // Punycode labels: must decode to a valid label that encodes back alike.
    {"PunycodeValid", "http://xn--nxasmq6b.com", true},
    {"PunycodeValidOnlyLabel", "https://xn--bcher-kva.de:8443", true},
    {"PunycodeToControl", "http://xn--a.com", false},
    {"PunycodeEmpty", "http://xn--.com", false},
    {"PunycodeAllAscii", "http://xn--abc-.com", false},
    {"PunycodeLeadingDelimiter", "http://xn---abc.com", false},
    {"PunycodeBadDigit", "http://xn--ab$c.com", false},
    {"PunycodeUpperCase", "http://XN--nxasmq6b.com", false},
    {"PunycodeTruncated", "http://xn--bcher-kv.de", false},
};

// Adds no fixture state; it only ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class ValidateOrigin : public ::testing::TestWithParam<OriginCase> {};

// The text is streamed as well because the printed parameter shows only the row's name.
TEST_P(ValidateOrigin, MatchesCanonicalSerialisation) {
  EXPECT_EQ(validate_origin(GetParam().text), GetParam().accepted) << GetParam().text;
}

// The lambda replaces the default numeric suffixes with the row names, so adding a row in the
// middle does not rename the tests after it.
INSTANTIATE_TEST_SUITE_P(All, ValidateOrigin, ::testing::ValuesIn(kOrigins),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty list is valid: it is the default of the preferences, which must remain storable.
TEST(ValidateAllowedOrigins, PassesEmptyAndValidLists) {
  EXPECT_TRUE(validate_allowed_origins({}));
  EXPECT_TRUE(validate_allowed_origins({"https://x.y:8443", "http://[::1]"}));
}

// The second and third entries are both invalid, so the error shows that checking stops at the
// second. Its leading blank, capital letter and trailing slash must appear in the message as
// given, so that users can find the entry in their file.
TEST(ValidateAllowedOrigins, NamesTheFirstInvalidEntryUnchanged) {
  auto result = validate_allowed_origins({"https://ok.lan", " https://X.lan/", "https://*.lan"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "invalid webAllowedOrigins entry ' https://X.lan/': expected a canonical HTTP(S) "
            "origin, such as https://sonvex-pc.lan (no path, credentials or wildcard)");
}

}  // namespace
}  // namespace sonvex_core::config

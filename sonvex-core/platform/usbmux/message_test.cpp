/*
 * Checks the message functions on byte buffers alone, with no daemon or socket. Small helpers
 * build property lists out of XML fragments, and three tables feed them, or plain header fields,
 * to reply_body_length, decode_device_list and decode_connect_reply. Requests are checked the
 * other way round: encode_request's output is split into header and XML, and the XML is searched
 * as text. Tables hold expected errors as text only, so the parameterised tests check the error
 * kind separately. A few single tests cover bodies at the size limit, extreme nesting and
 * truncated input.
 */
#include "sonvex-core/platform/usbmux/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sonvex-core/platform/usbmux/outcome_testing.hpp"

namespace sonvex_core::platform::usbmux {
namespace {

// Copies by size, not up to a zero byte, so the result has no terminator, just like a body read
// from a socket.
std::vector<std::byte> bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

std::string text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Wraps one root element in the XML declaration and plist tag. The root is passed as raw XML so
// that cases can use a root of the wrong type.
std::string plist(std::string_view root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(root) +
         "</plist>\n";
}

// The id is a whole XML element, which lets a case pass a string or a negative integer. The outer
// DeviceID is fixed at 99, so reading the number from the wrong level would show up in the result.
std::string device(std::string_view connection_type, std::string_view id) {
  return "<dict><key>DeviceID</key><integer>99</integer><key>Properties</key><dict>"
         "<key>ConnectionType</key><string>" +
         std::string(connection_type) + "</string><key>DeviceID</key>" + std::string(id) +
         "</dict></dict>";
}

// Arrays nested n deep.
std::string nested(int n) {
  // Opening and closing tags balance, so the text around the result keeps its own depth.
  std::string open, close;
  for (int i = 0; i < n; ++i) {
    open += "<array>";
    close += "</array>";
  }
  return open + close;
}

// Puts the entries two levels deep, inside a dictionary and an array; the nesting rows below count
// on that.
std::string device_list(std::string_view entries) {
  return plist("<dict><key>DeviceList</key><array>" + std::string(entries) + "</array></dict>");
}

// The text of the element that follows <key>KEY</key>, or nullopt.
std::optional<std::string> value_after(const std::string& xml, const std::string& key) {
  const auto at = xml.find("<key>" + key + "</key>");
  if (at == std::string::npos) return std::nullopt;
  // The 11 is the length of <key> plus </key>, so the search starts just after the key element. It
  // then finds the next tag's closing bracket, and the text runs from there to the next opening
  // one.
  const auto open = xml.find('>', xml.find('<', at + key.size() + 11));
  const auto close = xml.find('<', open);
  return xml.substr(open + 1, close - open - 1);
}

TEST(UsbmuxHeader, IsFourLittleEndianWords) {
  // All four bytes of length and tag differ, so any swap of bytes or words changes the result.
  const Header h{.length = 0x01020304, .version = 1, .message_type = 8, .tag = 0xa0b0c0d0};
  const auto b = encode_header(h);
  // The explicit 16 is needed because the literal contains zero bytes, where a plain conversion
  // would stop.
  EXPECT_EQ(text(b), std::string("\x04\x03\x02\x01\x01\0\0\0\x08\0\0\0\xd0\xc0\xb0\xa0", 16));
  EXPECT_EQ(decode_header(b), h);
}

struct LengthCase {
  const char* name;
  std::uint32_t length;
  std::uint32_t message_type;
  std::expected<std::size_t, std::string> want;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// Covers both sides of each limit: 16 passes with 0 body bytes and 15 fails, while 1048576 passes
// with 1048560 and one more fails. The last row is wrong in both fields and pins down which error
// wins.
const LengthCase kLengths[] = {
    {"Empty", 16, 8, 0},
    {"Largest", 1'048'576, 8, 1'048'560},
    {"BelowHeader", 15, 8, std::unexpected("bad usbmuxd reply length 15")},
    {"Zero", 0, 8, std::unexpected("bad usbmuxd reply length 0")},
    {"AboveLimit", 1'048'577, 8, std::unexpected("bad usbmuxd reply length 1048577")},
    {"Huge", 0xffffffff, 8, std::unexpected("bad usbmuxd reply length 4294967295")},
    {"ResultType", 100, 1, std::unexpected("unexpected usbmuxd message type 1")},
    {"LengthCheckedFirst", 15, 1, std::unexpected("bad usbmuxd reply length 15")},
};

class UsbmuxReplyLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(UsbmuxReplyLength, IsCheckedBeforeTheBody) {
  const auto& c = GetParam();
  const auto got = reply_body_length({.length = c.length, .message_type = c.message_type});
  expect_outcome(got, c.want);
  // The table's expected error is only a text, so the kind needs its own check.
  if (!got) {
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
}

// GoogleTest requires these suffixes to be unique within the suite and free of spaces and
// punctuation, which the name field of each row has to respect.
INSTANTIATE_TEST_SUITE_P(All, UsbmuxReplyLength, ::testing::ValuesIn(kLengths),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(UsbmuxRequest, CarriesTheFixedEntriesThenTheExtraOnes) {
  const auto extra = connect_entries(7, 8554);
  const auto message = encode_request("Connect", extra);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(message) << message.error().message;
  ASSERT_GT(message->size(), kHeaderBytes);
  const auto header = decode_header(std::span(*message).first<kHeaderBytes>());
  // The header's length must equal the size of the whole message, not of the XML alone.
  EXPECT_EQ(header, (Header{.length = static_cast<std::uint32_t>(message->size()),
                            .version = 1,
                            .message_type = 8,
                            .tag = 1}));

  const std::string xml = text(std::span(*message).subspan(kHeaderBytes));
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\"")) << xml;
  const std::pair<const char*, const char*> want[] = {
      {"MessageType", "Connect"}, {"ProgName", "Sonvex"}, {"ClientVersionString", "sonvex-usbmux"},
      {"kLibUSBMuxVersion", "3"}, {"DeviceID", "7"},      {"PortNumber", "27169"},
  };
  // Starting at 0 works for the first key too, as the XML declaration comes before it. Each later
  // key must then lie beyond the previous one.
  std::size_t last = 0;
  for (const auto& [key, value] : want) {
    const auto at = xml.find(std::string("<key>") + key + "</key>");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key << " out of order";
    last = at;
    EXPECT_EQ(value_after(xml, key), value) << key;
  }
}

TEST(UsbmuxRequest, ListDevicesHasOnlyTheFixedEntries) {
  const auto message = encode_request("ListDevices");
  ASSERT_TRUE(message);
  const std::string xml = text(std::span(*message).subspan(kHeaderBytes));
  EXPECT_EQ(value_after(xml, "MessageType"), "ListDevices");
  // Passing no extra entries must leave no trace of the ones a Connect request carries.
  EXPECT_EQ(value_after(xml, "DeviceID"), std::nullopt);
  EXPECT_EQ(value_after(xml, "PortNumber"), std::nullopt);
}

TEST(UsbmuxRequest, PortGoesInNetworkByteOrder) {
  // Index 1 is the port entry, after the device. The 0xff00 case checks that the high byte ends up
  // low and nothing is left above it.
  EXPECT_EQ(connect_entries(1, 8554)[1].value, 27169u);
  EXPECT_EQ(connect_entries(1, 0x1234)[1].value, 0x3412u);
  EXPECT_EQ(connect_entries(1, 0xff00)[1].value, 0x00ffu);
}

struct ListCase {
  const char* name;
  std::string body;
  std::expected<std::vector<DeviceNumber>, std::string> want;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Must stay above kLists, whose rows build on it: both are initialised at run time, in the order
// they are defined.
const std::string kUsb1 = device("USB", "<integer>1</integer>");

// LargestNumber and NegativeIdSkipped belong together, as both values lie above INT64_MAX when
// read as 64 unsigned bits and only the sign check tells them apart. In the nesting rows the outer
// dictionary and array count as two levels, so 30 more reach the limit of 32 and 31 exceed it.
// Most skipping rows end with kUsb1 to show that the scan goes on after a rejected entry.
const ListCase kLists[] = {
    {"Empty", device_list(""), std::vector<DeviceNumber>{}},
    {"InOrder", device_list(device("USB", "<integer>5</integer>") + kUsb1),
     std::vector<DeviceNumber>{5, 1}},
    {"ListedTwiceCountsOnce", device_list(kUsb1 + device("USB", "<integer>2</integer>") + kUsb1),
     std::vector<DeviceNumber>{1, 2}},
    {"LargestNumber", device_list(device("USB", "<integer>18446744073709551615</integer>")),
     std::vector<DeviceNumber>{18446744073709551615u}},
    {"NetworkSkipped", device_list(device("Network", "<integer>4</integer>") + kUsb1),
     std::vector<DeviceNumber>{1}},
    {"TypeIsExact", device_list(device("usb", "<integer>4</integer>") + kUsb1),
     std::vector<DeviceNumber>{1}},
    {"IdOnlyAtTopLevelSkipped",
     device_list("<dict><key>DeviceID</key><integer>4</integer><key>Properties</key><dict>"
                 "<key>ConnectionType</key><string>USB</string></dict></dict>" +
                 kUsb1),
     std::vector<DeviceNumber>{1}},
    {"NegativeIdSkipped", device_list(device("USB", "<integer>-4</integer>") + kUsb1),
     std::vector<DeviceNumber>{1}},
    {"TextIdSkipped", device_list(device("USB", "<string>4</string>") + kUsb1),
     std::vector<DeviceNumber>{1}},
    {"EntryNotDictionarySkipped", device_list("<string>x</string><integer>4</integer>" + kUsb1),
     std::vector<DeviceNumber>{1}},
    {"PropertiesNotDictionarySkipped",
     device_list("<dict><key>Properties</key><array/></dict>" + kUsb1),
     std::vector<DeviceNumber>{1}},
    {"NoDeviceList", plist("<dict><key>Number</key><integer>0</integer></dict>"),
     std::unexpected("usbmuxd reply has no DeviceList")},
    {"DeviceListNotArray", plist("<dict><key>DeviceList</key><dict/></dict>"),
     std::unexpected("usbmuxd reply has no DeviceList")},
    {"RootNotDictionary", plist("<array/>"), std::unexpected("usbmuxd reply is not a dictionary")},
    {"NotPropertyList", "hello", std::unexpected("usbmuxd reply is not a property list")},
    {"NoBody", "", std::unexpected("usbmuxd reply is not a property list")},
    {"DeepestAllowed", device_list(nested(30) + kUsb1), std::vector<DeviceNumber>{1}},
    {"NestsTooDeeply", device_list(nested(31)), std::unexpected("usbmuxd reply nests too deeply")},
};

class UsbmuxDeviceList : public ::testing::TestWithParam<ListCase> {};

TEST_P(UsbmuxDeviceList, KeepsUsbDevicesOnly) {
  const auto& c = GetParam();
  const auto got = decode_device_list(bytes(c.body));
  expect_outcome(got, c.want);
  if (!got) {
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxDeviceList, ::testing::ValuesIn(kLists),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(UsbmuxDeviceListBody, OfTheLargestLengthIsRead) {
  std::string body = device_list(kUsb1);
  const std::size_t largest = kMaxReplyLength - kHeaderBytes;
  // Spaces between the root element and the closing plist tag fill the body to exactly 1048560
  // bytes without changing its content.
  body.insert(body.find("</plist>"), largest - body.size(), ' ');
  ASSERT_EQ(body.size(), largest);
  const auto got = decode_device_list(bytes(body));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, std::vector<DeviceNumber>{1});
}

TEST(UsbmuxDeviceListBody, NestedToTheLargestLengthIsRefused) {
  // One level takes 15 bytes, 7 to open and 8 to close, and 200 bytes are set aside for the
  // surrounding XML. That makes 69890 levels, far beyond what the recursive reader should be given
  // on a small stack.
  const std::size_t levels = (kMaxReplyLength - kHeaderBytes - 200) / 15;
  const auto got = decode_device_list(bytes(device_list(nested(static_cast<int>(levels)))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "usbmuxd reply nests too deeply");
}

TEST(UsbmuxDeviceListBody, CutAnywhereNeverCrashes) {
  const auto whole = bytes(device_list(kUsb1 + device("USB", "<integer>2</integer>")));
  // Tries each length from 0 up to one byte short of the whole. Success is allowed, since the last
  // cut removes only the final newline; where decoding fails, the kind must still be InvalidData.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const auto got = decode_device_list(std::span(whole).first(n));
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData) << n;
    }
  }
}

struct ConnectCase {
  const char* name;
  std::string body;
  std::expected<ConnectOutcome, std::string> want;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

// Builds a Connect reply around a complete XML element, so that a row can supply a number of the
// wrong type.
std::string number(std::string_view element) {
  return plist("<dict><key>MessageType</key><string>Result</string><key>Number</key>" +
               std::string(element) + "</dict>");
}

// Negative and NotInteger use -3 and the text 0, near misses of the two accepted codes, to show
// that neither is taken for Refused or Connected. LargestCode must be printed in full as an
// unsigned number.
const ConnectCase kConnects[] = {
    {"Connected", number("<integer>0</integer>"), ConnectOutcome::Connected},
    {"Refused", number("<integer>3</integer>"), ConnectOutcome::Refused},
    {"OtherCode", number("<integer>2</integer>"),
     std::unexpected("usbmuxd Connect failed: Some(2)")},
    {"LargestCode", number("<integer>18446744073709551615</integer>"),
     std::unexpected("usbmuxd Connect failed: Some(18446744073709551615)")},
    {"Missing", plist("<dict/>"), std::unexpected("usbmuxd Connect failed: None")},
    {"Negative", number("<integer>-3</integer>"), std::unexpected("usbmuxd Connect failed: None")},
    {"NotInteger", number("<string>0</string>"), std::unexpected("usbmuxd Connect failed: None")},
    {"RootNotDictionary", plist("<integer>0</integer>"),
     std::unexpected("usbmuxd reply is not a dictionary")},
};

class UsbmuxConnectReply : public ::testing::TestWithParam<ConnectCase> {};

// Refused arrives as a value and not as an error, so the kind check below applies only to the
// failing rows.
TEST_P(UsbmuxConnectReply, SortsTheResultCode) {
  const auto& c = GetParam();
  const auto got = decode_connect_reply(bytes(c.body));
  expect_outcome(got, c.want);
  if (!got) {
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxConnectReply, ::testing::ValuesIn(kConnects),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sonvex_core::platform::usbmux

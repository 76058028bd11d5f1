/*
 * Checks the wrapper codec against byte sequences written by hand as hex, so that an encoder and
 * decoder sharing the same misreading cannot pass by agreeing with each other. Three tables of
 * named cases feed parameterized tests: one runs in both directions, one only through decode, and
 * one must fail with an exact code and text. Separate tests cover nesting depth, the UTF-8 rules
 * and every cut of a large payload. Records are compared with their own ==, while bytes are
 * compared as hex text so that a failure can be read.
 */
#include "sonvex-protocol/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sonvex_protocol {
namespace {

// "1a 02 08 00" -> {0x1a, 0x02, 0x08, 0x00}
Bytes hex(std::string_view text) {
  // Digits must be lowercase and come in pairs. Any other character is skipped, which is what
  // allows the spaces, and a last digit without a partner is dropped.
  Bytes out;
  // Holds the high digit until its partner arrives, -1 while there is none. For "1a" it keeps 1,
  // then 1 * 16 + 10 gives 0x1a.
  int pending = -1;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) continue;
    if (pending < 0) {
      pending = digit;
    } else {
      out.push_back(std::uint8_t(pending * 16 + digit));
      pending = -1;
    }
  }
  return out;
}

// Writes the form hex() reads, with a space before each byte but the first.
std::string to_hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

Bytes repeat(std::string_view piece, int times) {
  Bytes out;
  const Bytes one = hex(piece);
  for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Taking Bytes by initializer list lets a call mix brace-written bytes, such as {0x12}, with
// computed pieces.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// With nullopt the mute message is still present and only its flag is unset, which differs from a
// wrapper without mute: the first encodes as 1a 00, the second as nothing.
MessageWrapper with_mute(std::optional<bool> muted) {
  MessageWrapper w;
  w.mute = MuteMessage{muted};
  return w;
}

MessageWrapper with_ping(std::int64_t timestamp) {
  MessageWrapper w;
  w.ping = PingMessage{timestamp};
  return w;
}

MessageWrapper with_audio(AudioPacketMessageOrdered packet) {
  MessageWrapper w;
  w.audio_packet = std::move(packet);
  return w;
}

MessageWrapper with_stats(StatsMessage stats) {
  MessageWrapper w;
  w.stats = stats;
  return w;
}

MessageWrapper with_connect(std::string platform) {
  MessageWrapper w;
  w.connect = ConnectMessage{.session_id = 0, .platform = std::move(platform), .transport = {}};
  return w;
}

// Every message and every field set, for the truncation sweep.
MessageWrapper full_wrapper() {
  // Plain numbers are nonzero and texts and byte lists non-empty, because default values are left
  // out of the encoding. The false in mute is written all the same, since that flag has explicit
  // presence.
  MessageWrapper w;
  w.audio_packet =
      AudioPacketMessageOrdered{.sequence_number = -3,
                                .audio_packet = AudioPacketMessage{.buffer = Bytes(40, 0x5a),
                                                                   .sample_rate = 48000,
                                                                   .channel_count = 2,
                                                                   .audio_format = 4,
                                                                   .codec = 1},
                                .timestamp = 1'700'000'000'123,
                                .fec_buffer = {1, 2, 3, 4},
                                .fec_sequence_number = -4,
                                .session_id = 0xfedcba9876543210u,
                                .fec_packet_lengths = {1, 200, 70000}};
  w.connect = ConnectMessage{.session_id = 99, .platform = "ios", .transport = "tcp"};
  w.mute = MuteMessage{false};
  w.ping = PingMessage{-1};
  w.pong = PongMessage{123456789};
  w.plugin_message = PluginMessage{.source = "phone",
                                   .target = "com.example.plugin",
                                   .topic = "ütopic",
                                   .payload = {0, 0xff},
                                   .correlation_id = 77,
                                   .is_response = true,
                                   .error_code = -22,
                                   .error_message = "nope"};
  w.stats = StatsMessage{.rtt_ms = 15, .jitter_ms = 2.5f, .packet_loss = 0.125f, .latency_ms = 80};
  return w;
}

// Encoding is canonical, so these rows hold in both directions.
struct EncodeCase {
  const char* name;
  MessageWrapper wrapper;
  const char* bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
// the object's raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<EncodeCase>& encode_cases() {
  // Built on first use, so the table does not depend on the order in which static objects are
  // initialized.
  static const std::vector<EncodeCase> cases = [] {
    std::vector<EncodeCase> c;
    c.push_back({"Empty", {}, ""});
    // A key is field number * 8 + wire type: 1a is field 3 with type 2 (length-delimited), 02 its
    // length, 08 is field 1 with type 0 (varint), and 00 the value false.
    c.push_back({"MuteFalseIsWritten", with_mute(false), "1a 02 08 00"});
    c.push_back({"MuteTrue", with_mute(true), "1a 02 08 01"});
    c.push_back({"MuteUnsetIsEmptyButPresent", with_mute(std::nullopt), "1a 00"});
    c.push_back({"Ping", with_ping(1234), "2a 03 08 d2 09"});
    c.push_back({"PingZeroIsEmptyButPresent", with_ping(0), "2a 00"});
    // All 64 bits are set. Nine ff bytes carry seven bits each, 63 in total, and the final 01
    // carries the last one; with the key that makes the length 0b, eleven.
    c.push_back({"NegativeInt64", with_ping(-1), "2a 0b 08 ff ff ff ff ff ff ff ff ff 01"});
    // A negative int32 is sign-extended to 64 bits before it is written, so it takes as many bytes
    // as a negative int64 and not five.
    c.push_back({"NegativeSequenceTakesTenBytes", with_audio({.sequence_number = -1}),
                 "0a 0b 08 ff ff ff ff ff ff ff ff ff 01"});
    // The inner packet has no key 20 because its audio_format is 0. The lengths 3 and 300 share
    // one key, 3a, as 03 and ac 02, where 300 = 0x2c + 2 * 128. The inner length 0d counts 13
    // bytes and the outer 24 counts 36.
    c.push_back({"AudioPacketInFieldOrderWithPackedLengths",
                 with_audio({.sequence_number = 7,
                             .audio_packet = AudioPacketMessage{.buffer = {1, 2, 3},
                                                                .sample_rate = 48000,
                                                                .channel_count = 1,
                                                                .audio_format = 0,
                                                                .codec = 1},
                             .timestamp = 1'700'000'000'000,
                             .fec_buffer = {9},
                             .fec_sequence_number = 6,
                             .session_id = 42,
                             .fec_packet_lengths = {3, 300}}),
                 "0a 24 08 07 12 0d 0a 03 01 02 03 10 80 f7 02 18 01 28 01 18 80 d0 95 ff bc 31"
                 " 22 01 09 28 06 30 2a 3a 03 03 ac 02"});
    // Keys 15 and 1d are fields 2 and 3 with wire type 5. Floats are little-endian: 1.5 is
    // 0x3fc00000 and so appears as 00 00 c0 3f.
    c.push_back(
        {"StatsFloatsAreFixed32",
         with_stats({.rtt_ms = 12, .jitter_ms = 1.5f, .packet_loss = 0.25f, .latency_ms = 40}),
         "42 0e 08 0c 15 00 00 c0 3f 1d 00 00 80 3e 20 28"});
    // The sign is lost on the wire, yet the row also passes when read back, because -0.0f == 0.0f.
    // The stats message itself stays present with length 0.
    c.push_back({"MinusZeroFloatIsNotWritten", with_stats({.jitter_ms = -0.0f}), "42 00"});
    {
      MessageWrapper w;
      w.plugin_message = PluginMessage{.source = "a",
                                       .target = "b",
                                       .topic = "t",
                                       .payload = {0xff},
                                       .correlation_id = 5,
                                       .is_response = true,
                                       .error_code = -2,
                                       .error_message = "é"};
      // error_code -2 is sign-extended to ten bytes starting with fe, and the length 02 of
      // error_message counts the two UTF-8 bytes of its one letter.
      c.push_back(
          {"PluginMessageAllFields", w,
           "3a 1f 0a 01 61 12 01 62 1a 01 74 22 01 ff 28 05 30 01 38 fe ff ff ff ff ff ff ff"
           " ff 01 42 02 c3 a9"});
    }
    {
      MessageWrapper w;
      w.pong = PongMessage{1};
      w.plugin_message = PluginMessage{.topic = "x"};
      // Fields come out by number, pong (32) before plugin_message (3a). is_response has no
      // presence of its own, so false is dropped here, unlike the false of a mute message.
      c.push_back({"FalseIsResponseIsNotWritten", w, "32 02 08 01 3a 03 1a 01 78"});
    }
    {
      MessageWrapper w;
      w.connect = ConnectMessage{.session_id = 1, .platform = "android", .transport = "tcp"};
      c.push_back({"Connect", w, "12 10 08 01 12 07 61 6e 64 72 6f 69 64 1a 03 74 63 70"});
    }
    {
      MessageWrapper w =
          with_audio({.audio_packet = AudioPacketMessage{.buffer = {1}, .audio_format = 2}});
      w.mute = MuteMessage{true};
      // sequence_number is 0 and leaves no bytes, so the ordered packet starts directly with key
      // 12, its nested packet.
      c.push_back({"AudioAndMuteTogether", w, "0a 07 12 05 0a 01 01 20 02 1a 02 08 01"});
    }
    return c;
  }();
  return cases;
}

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesTheBytesAndReadsThemBack) {
  const EncodeCase& c = GetParam();
  const Bytes want = hex(c.bytes);

  const Bytes got = c.wrapper.encode_to_vec();
  EXPECT_EQ(to_hex(got), to_hex(want));
  EXPECT_EQ(c.wrapper.encoded_len(), want.size());
  EXPECT_EQ(got.capacity(), want.size()) << "one allocation of the exact size";

  // The two bytes already in the buffer stand for a caller's header and must survive in front of
  // the encoding.
  Bytes framed = {0xaa, 0xbb};
  c.wrapper.encode_append(framed);
  EXPECT_EQ(to_hex(framed), to_hex(concat({{0xaa, 0xbb}, want})));

  auto decoded = MessageWrapper::decode(want);
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  EXPECT_EQ(*decoded, c.wrapper);
}

// The generator's result becomes part of the test name, so case names must be unique and hold only
// letters, digits and underscores. The prefix makes this suite Wire/Encode, separate from the
// plain Encode test below.
INSTANTIATE_TEST_SUITE_P(Wire, Encode, ::testing::ValuesIn(encode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// This cannot be a table row: NaN is not equal to itself, so the record comparison there would
// fail even after a correct round trip.
TEST(Encode, NanFloatIsWrittenAndReadBack) {
  const auto wrapper = with_stats({.jitter_ms = std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(to_hex(wrapper.encode_to_vec()), "42 05 15 00 00 c0 7f");

  auto decoded = MessageWrapper::decode(wrapper.encode_to_vec());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::isnan(decoded->stats->jitter_ms));
}

// Inputs the encoder would not produce, but a peer may send.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  MessageWrapper want;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<DecodeCase>& decode_cases() {
  static const std::vector<DecodeCase> cases = [] {
    const auto fec = [](std::vector<std::uint32_t> lengths) {
      return with_audio({.fec_packet_lengths = std::move(lengths)});
    };
    std::vector<DecodeCase> c;
    // Key 38 is field 7 as a single varint and 3a is the same field packed. A repeated key adds to
    // the list instead of replacing it, and mixed forms keep their order of arrival.
    c.push_back({"UnpackedFecLengths", hex("0a 05 38 03 38 ac 02"), fec({3, 300})});
    c.push_back(
        {"PackedAndUnpackedFecLengthsAppend", hex("0a 07 38 03 3a 03 05 ac 02"), fec({3, 5, 300})});
    c.push_back({"EmptyPackedFecLengths", hex("0a 02 3a 00"), fec({})});
    // Field 4 comes once length-delimited (22) and once as a varint (20). The trailing 2a 00 here
    // and in the next rows is an empty ping: it decodes only if skipping consumed exactly the
    // unknown bytes.
    c.push_back({"WrapperFieldFourIsSkipped", hex("22 02 08 01 20 05 2a 00"), with_ping(0)});
    c.push_back({"FieldNineVarint", hex("48 ff 01 2a 00"), with_ping(0)});
    c.push_back({"FieldNineFixed64", hex("49 01 02 03 04 05 06 07 08 2a 00"), with_ping(0)});
    c.push_back({"FieldNineLength", hex("4a 02 ff ff 2a 00"), with_ping(0)});
    // Group 9 (4b to 4c) holds a varint, then group 10 (53 to 54) with a length-delimited field
    // inside. Skipping has to follow the nesting to find the right end key.
    c.push_back({"FieldNineGroup", hex("4b 08 01 53 4a 01 00 54 4c 2a 00"), with_ping(0)});
    c.push_back({"FieldNineFixed32", hex("4d 01 02 03 04 2a 00"), with_ping(0)});
    // The five key bytes give 0xfffffff8, which is field number 2^29 - 1 with wire type 0; the 01
    // after them is its value.
    c.push_back({"HighestFieldNumber", hex("f8 ff ff ff 0f 01 2a 00"), with_ping(0)});
    c.push_back(
        {"UnknownFieldInsideNestedMessage", hex("2a 09 10 05 08 01 1d 00 00 00 00"), with_ping(1)});
    // Field 4 is unknown to ConnectMessage, so nothing says its bytes are text and the ff is not
    // checked.
    c.push_back({"UnknownFieldTakesInvalidUtf8", hex("12 03 22 01 ff"), with_connect("")});
    c.push_back({"NestedMessageTwiceMerges", hex("1a 00 2a 02 08 03 1a 02 08 01"), [] {
                   auto w = with_mute(true);
                   w.ping = PingMessage{3};
                   return w;
                 }()});
    // The second packet sets only the timestamp, so sequence number 5 survives only if a repeated
    // message is merged into the first one and does not replace it.
    c.push_back({"AudioPacketTwiceMergesFields", hex("0a 02 08 05 0a 02 18 07"),
                 with_audio({.sequence_number = 5, .timestamp = 7})});
    c.push_back({"ScalarTwiceKeepsTheLast", hex("2a 04 08 01 08 02"), with_ping(2)});
    c.push_back({"BytesTwiceKeepsTheLast", hex("0a 07 22 01 aa 22 02 bb cc"),
                 with_audio({.fec_buffer = {0xbb, 0xcc}})});
    // 81 00 is 1 + 0 * 128: a needless extra byte is accepted, though the encoder writes 1 in one
    // byte.
    c.push_back({"NonMinimalVarint", hex("2a 03 08 81 00"), with_ping(1)});
    c.push_back({"BoolFromAnyNonZero", hex("1a 02 08 02"), with_mute(true)});
    // The varint has 33 bits set, 2^33 - 1. Keeping the low 32 gives 0xffffffff, which is -1 as an
    // int32.
    c.push_back({"Int32FromSixtyFourBitsTruncates", hex("0a 06 08 ff ff ff ff 1f"),
                 with_audio({.sequence_number = -1})});
    c.push_back({"ExplicitZerosStillDecode", hex("2a 02 08 00"), with_ping(0)});
    return c;
  }();
  return cases;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Accepts) {
  auto got = MessageWrapper::decode(GetParam().bytes);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Wire, Decode, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  Bytes bytes;
  DecodeErrorCode code;
  const char* text;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RejectCase>& reject_cases() {
  using enum DecodeErrorCode;
  // The name in an error depends on which bound is broken: 2a 05 08 01 promises more than the
  // payload has and blames MessageWrapper.ping, while 2a 01 08 leaves ping without its value and
  // blames PingMessage.timestamp. In 2a 01 4b 4c the end key lies outside ping's one byte, so it
  // cannot close the group. The overlong varint has 02 as its tenth byte, which would be bit 64,
  // and the key 80 80 80 80 10 is exactly 2^32.
  static const std::vector<RejectCase> cases = {
      {"JitterAsVarint", hex("42 02 10 01"), WrongWireType,
       "StatsMessage.jitter_ms: wire type 0 where 5 is expected (in MessageWrapper.stats)"},
      {"SequenceNumberAsFixed32", hex("0a 05 0d 00 00 00 00"), WrongWireType,
       "AudioPacketMessageOrdered.sequence_number: wire type 5 where 0 is expected"
       " (in MessageWrapper.audio_packet)"},
      {"FecLengthsAsFixed32", hex("0a 05 3d 00 00 00 00"), WrongWireType,
       "AudioPacketMessageOrdered.fec_packet_lengths: wire type 5 where 2 or 0 is expected"
       " (in MessageWrapper.audio_packet)"},
      {"InnermostMessageNamesTheWholePath", hex("0a 06 12 04 12 02 00 00"), WrongWireType,
       "AudioPacketMessage.sample_rate: wire type 2 where 0 is expected"
       " (in MessageWrapper.audio_packet, AudioPacketMessageOrdered.audio_packet)"},
      {"MessageAsVarint", hex("18 01"), WrongWireType,
       "MessageWrapper.mute: wire type 0 where 2 is expected"},
      {"MessageAsGroup", hex("2b 2c"), WrongWireType,
       "MessageWrapper.ping: wire type 3 where 2 is expected"},
      {"StringAsFixed64", hex("3a 09 09 00 00 00 00 00 00 00 00"), WrongWireType,
       "PluginMessage.source: wire type 1 where 2 is expected (in MessageWrapper.plugin_message)"},
      {"InvalidUtf8Platform", hex("12 03 12 01 ff"), InvalidUtf8,
       "ConnectMessage.platform: invalid UTF-8 (in MessageWrapper.connect)"},
      {"InvalidUtf8ErrorMessage", hex("3a 04 42 02 c0 af"), InvalidUtf8,
       "PluginMessage.error_message: invalid UTF-8 (in MessageWrapper.plugin_message)"},
      {"LengthPastTheEnd", hex("2a 05 08 01"), Truncated,
       "MessageWrapper.ping: value runs past the end of the payload"},
      {"ValueCutOff", hex("2a 01 08"), Truncated,
       "PingMessage.timestamp: value runs past the end of the payload (in MessageWrapper.ping)"},
      {"BytesCutOff", hex("0a 03 22 05 00"), Truncated,
       "AudioPacketMessageOrdered.fec_buffer: value runs past the end of the payload"
       " (in MessageWrapper.audio_packet)"},
      {"FloatCutOff", hex("42 03 15 00 00"), Truncated,
       "StatsMessage.jitter_ms: value runs past the end of the payload (in MessageWrapper.stats)"},
      {"PackedValueCutOff", hex("0a 04 3a 02 05 80"), Truncated,
       "AudioPacketMessageOrdered.fec_packet_lengths: value runs past the end of the payload"
       " (in MessageWrapper.audio_packet)"},
      {"KeyCutOff", hex("80"), Truncated, "MessageWrapper: value runs past the end of the payload"},
      {"UnknownFixed64CutOff", hex("49 00 00"), Truncated,
       "MessageWrapper field 9: value runs past the end of the payload"},
      {"VarintBeyondSixtyFourBits", hex("2a 0b 08 ff ff ff ff ff ff ff ff ff 02"), VarintTooLong,
       "PingMessage.timestamp: varint longer than 64 bits (in MessageWrapper.ping)"},
      {"KeyAboveThirtyTwoBits", hex("80 80 80 80 10 00"), KeyTooLarge,
       "MessageWrapper: key above 2^32-1"},
      {"FieldNumberZero", hex("00 00"), FieldNumberZero, "MessageWrapper: field number 0"},
      {"FieldNumberZeroNested", hex("2a 02 00 00"), FieldNumberZero,
       "PingMessage: field number 0 (in MessageWrapper.ping)"},
      {"WireTypeSix", hex("4e"), UndefinedWireType,
       "MessageWrapper field 9: undefined wire type 6"},
      {"WireTypeSevenOnKnownField", hex("0f"), UndefinedWireType,
       "MessageWrapper.audio_packet: undefined wire type 7"},
      {"EndGroupWithoutStart", hex("4c"), UnmatchedEndGroup,
       "MessageWrapper field 9: end-group key without its start"},
      {"EndGroupOfAnotherField", hex("4b 54"), UnmatchedEndGroup,
       "MessageWrapper field 9: end-group key without its start"},
      {"GroupNotClosed", hex("4b 08 01"), Truncated,
       "MessageWrapper field 9: value runs past the end of the payload"},
      {"GroupNotClosedInsideItsMessage", hex("2a 01 4b 4c"), Truncated,
       "PingMessage field 9: value runs past the end of the payload (in MessageWrapper.ping)"},
  };
  return cases;
}

class Reject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Reject, WithAnErrorNamingMessageAndField) {
  auto got = MessageWrapper::decode(GetParam().bytes);
  // The streamed text is evaluated only when the assertion fails, which is when got holds a value,
  // so the dereference is valid.
  ASSERT_FALSE(got) << "decoded " << to_hex(got->encode_to_vec());
  EXPECT_EQ(got.error().code, GetParam().code);
  // Goes through the fmt formatter, which calls to_string, so one comparison covers both.
  EXPECT_EQ(fmt::format("{}", got.error()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Wire, Reject, ::testing::ValuesIn(reject_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reject, ErrorCarriesTheNamesAsFields) {
  // Field 1 of the ordered packet arrives as key 0d, wire type 5. One enclosing message was
  // entered, so path() must show one step although the array behind it has room for two.
  auto got = MessageWrapper::decode(hex("0a 05 0d 00 00 00 00"));
  ASSERT_FALSE(got);
  const DecodeError& e = got.error();
  EXPECT_EQ(e.message_name, "AudioPacketMessageOrdered");
  EXPECT_EQ(e.field_name, "sequence_number");
  EXPECT_EQ(e.field_number, 1u);
  ASSERT_EQ(e.path().size(), 1u);
  EXPECT_EQ(e.path()[0], (DecodeError::Step{"MessageWrapper", "audio_packet"}));
}

// Groups are the only unbounded nesting the schema lets through: the wrapper is
// read at depth 100, each message or group one deeper, and depth 0 fails.
struct DepthCase {
  const char* name;
  Bytes bytes;
  bool ok;
};

// All start keys come before all end keys, so the groups of field 9 nest inside each other instead
// of standing side by side.
Bytes groups(int count) { return concat({repeat("4b", count), repeat("4c", count)}); }

Bytes in_audio_packet(const Bytes& body) {
  // wrapper.audio_packet.audio_packet, both lengths as two-byte varints
  const auto len2 = [](std::size_t n) {
    // The low byte keeps seven bits plus the continuation bit, the high byte the rest, which works
    // for lengths below 16384. The 194 bytes of groups(97) become c2 01: 0x42 + 1 * 128. Shorter
    // lengths still take two bytes, which the decoder accepts.
    return Bytes{std::uint8_t(n | 0x80), std::uint8_t(n >> 7)};
  };
  const Bytes inner = concat({{0x12}, len2(body.size()), body});
  return concat({{0x0a}, len2(inner.size()), inner});
}

TEST(Depth, GroupsNestUpToTheLimit) {
  // In the wrapper the 99th group is read at depth 1 and the 100th would need depth 0. The
  // innermost message is already at depth 98, two messages down, so there the last group that fits
  // is the 97th.
  const DepthCase cases[] = {
      {"99GroupsInWrapper", groups(99), true},
      {"100GroupsInWrapper", groups(100), false},
      {"97GroupsInInnermostMessage", in_audio_packet(groups(97)), true},
      {"98GroupsInInnermostMessage", in_audio_packet(groups(98)), false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MessageWrapper::decode(c.bytes);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().code, DecodeErrorCode::TooDeep);
    }
  }
}

TEST(Utf8, StringsFollowTheStrictRules) {
  struct Case {
    const char* name;
    const char* bytes;
    bool valid;
  };
  // The valid rows sit on the edges: U+10FFFF, then U+D7FF and U+E000 on either side of the
  // surrogates. The overlong rows spell a character in more bytes than it needs, such as c0 af for
  // the slash 2f.
  const Case cases[] = {
      {"ascii", "61 6e 64", true},
      {"two bytes", "c3 a9", true},
      {"three bytes", "e2 82 ac", true},
      {"four bytes", "f0 9f 8e a4", true},
      {"highest code point", "f4 8f bf bf", true},
      {"last before surrogates", "ed 9f bf", true},
      {"first after surrogates", "ee 80 80", true},
      {"nul", "00", true},
      {"lone continuation", "80", false},
      {"overlong two bytes", "c0 af", false},
      {"overlong c1", "c1 bf", false},
      {"overlong three bytes", "e0 80 af", false},
      {"overlong four bytes", "f0 80 80 af", false},
      {"surrogate", "ed a0 80", false},
      {"above highest code point", "f4 90 80 80", false},
      {"lead f5", "f5 80 80 80", false},
      {"lead ff", "ff", false},
      {"cut off", "e2 82", false},
      {"bad continuation", "e2 28 a1", false},
      {"bad last continuation", "f0 9f 8e 41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes text = hex(c.bytes);
    // Puts the text into connect.platform: "c3 a9" becomes 12 04 12 02 c3 a9. Both lengths are
    // single bytes, so a text must stay below 126 bytes.
    const Bytes input =
        concat({{0x12, std::uint8_t(text.size() + 2), 0x12, std::uint8_t(text.size())}, text});
    auto got = MessageWrapper::decode(input);
    // Must be fatal, since the lines below read either the value or the error, and only one of
    // them exists.
    ASSERT_EQ(got.has_value(), c.valid);
    if (c.valid) {
      // Built from iterators, so the nul case compares its one zero byte instead of ending at it.
      EXPECT_EQ(got->connect->platform, std::string(text.begin(), text.end()));
    } else {
      EXPECT_EQ(got.error().code, DecodeErrorCode::InvalidUtf8);
    }
  }
}

// Every prefix of a canonical encoding either ends on a field boundary of the
// wrapper, and then is itself the canonical encoding of what it decodes to, or
// fails as truncated. Under ASan this also shows no read past the input.
TEST(Truncation, EveryPrefixDecodesCleanlyOrFailsAsTruncated) {
  const Bytes full = full_wrapper().encode_to_vec();
  // Keeps the sweep meaningful should the full record ever lose content.
  ASSERT_GT(full.size(), 150u);
  int accepted = 0;
  // Both ends are included: size 0 is a valid empty wrapper, and the last round decodes the whole
  // payload.
  for (std::size_t size = 0; size <= full.size(); ++size) {
    SCOPED_TRACE(size);
    // A copy of exactly this size, so ASan sees any read beyond it.
    const Bytes prefix(full.begin(), full.begin() + std::ptrdiff_t(size));
    auto got = MessageWrapper::decode(prefix);
    if (got) {
      ++accepted;
      EXPECT_EQ(to_hex(got->encode_to_vec()), to_hex(prefix));
    } else {
      // A cut inside the two-byte letter of the topic is also expected as truncated and not as bad
      // UTF-8, because the length of plugin_message already runs past the end.
      EXPECT_EQ(got.error().code, DecodeErrorCode::Truncated) << to_string(got.error());
    }
  }
  // One plus the seven fields of the wrapper, all set in full_wrapper(). A wrapper field added
  // there raises this count.
  EXPECT_EQ(accepted, 8) << "the empty prefix and one per wrapper field";
}

// The sweep compares only bytes; here the decoded record itself must equal the original, field by
// field.
TEST(Truncation, FullWrapperRoundTrips) {
  const MessageWrapper w = full_wrapper();
  auto got = MessageWrapper::decode(w.encode_to_vec());
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(*got, w);
}

}  // namespace
}  // namespace sonvex_protocol

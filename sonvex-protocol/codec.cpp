/*
 * Turns a MessageWrapper into protobuf wire bytes and back. One set of `fields` overloads
 * describes the records, and four visitors walk it: Sizer measures, Writer emits, FieldReader
 * stores one decoded value, and NameFinder looks up a name for an error. Encoding measures the
 * record first, grows the buffer by that amount, then writes without bounds checks, so Sizer and
 * Writer must agree on each byte. Decoding loops over keys in Decoder::read_message, runs a new
 * FieldReader over the whole field list for each key, and recurses for nested messages. The first
 * failure stops the decoding, and its place is filled in while the recursion unwinds.
 */
#include "sonvex-protocol/codec.hpp"

#include <bit>
#include <cassert>
#include <concepts>
#include <cstring>
#include <type_traits>
#include <utility>

namespace sonvex_protocol {
namespace {

// Wire types.
constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kFixed64 = 1;
constexpr std::uint8_t kLen = 2;
constexpr std::uint8_t kStartGroup = 3;
constexpr std::uint8_t kEndGroup = 4;
constexpr std::uint8_t kFixed32 = 5;

// Turns a wire type into a mask bit, so that a field can accept more than one: kLen and kVarint
// together give 4 | 1 = 5. read_key has already refused wire types above 5 by the time a decoded
// one gets here.
constexpr std::uint8_t bit(std::uint8_t wire_type) { return std::uint8_t(1u << wire_type); }

// The wrapper is read at this depth, its messages one below; every nested
// message or group takes one more level, and reaching 0 fails. This also bounds
// the recursion of group skipping.
constexpr int kMaxDepth = 100;

// ---------------------------------------------------------------------------
// The schema. Each message lists its fields once, with number, name and type;
// the sizer, the writer and the reader all walk these lists, so the three
// cannot disagree. M is the record, const when encoding.

template <class M, class T>
concept RecordOf = std::same_as<std::remove_const_t<M>, T>;

// A record type needs a specialization with a non-empty name. Decoder::locate takes an empty
// error_.message to mean that the failure has no place yet, so an unnamed record would have its
// position overwritten by the enclosing message.
template <class T>
constexpr std::string_view kName = "";
template <>
constexpr std::string_view kName<AudioPacketMessage> = "AudioPacketMessage";
template <>
constexpr std::string_view kName<AudioPacketMessageOrdered> = "AudioPacketMessageOrdered";
template <>
constexpr std::string_view kName<ConnectMessage> = "ConnectMessage";
template <>
constexpr std::string_view kName<MuteMessage> = "MuteMessage";
template <>
constexpr std::string_view kName<PingMessage> = "PingMessage";
template <>
constexpr std::string_view kName<PongMessage> = "PongMessage";
template <>
constexpr std::string_view kName<PluginMessage> = "PluginMessage";
template <>
constexpr std::string_view kName<StatsMessage> = "StatsMessage";
template <>
constexpr std::string_view kName<MessageWrapper> = "MessageWrapper";

// The order of the calls is the order of the fields on the wire, while decoding matches by number
// and accepts them in any order. The names go into error texts and are not encoded, whereas
// changing a number or a type changes the format.
template <class V, RecordOf<AudioPacketMessage> M>
void fields(V& v, M& m) {
  v.bytes(1, "buffer", m.buffer);
  v.int32(2, "sample_rate", m.sample_rate);
  v.int32(3, "channel_count", m.channel_count);
  v.int32(4, "audio_format", m.audio_format);
  v.int32(5, "codec", m.codec);
}

template <class V, RecordOf<AudioPacketMessageOrdered> M>
void fields(V& v, M& m) {
  v.int32(1, "sequence_number", m.sequence_number);
  v.message(2, "audio_packet", m.audio_packet);
  v.int64(3, "timestamp", m.timestamp);
  v.bytes(4, "fec_buffer", m.fec_buffer);
  v.int32(5, "fec_sequence_number", m.fec_sequence_number);
  v.uint64(6, "session_id", m.session_id);
  v.packed_uint32(7, "fec_packet_lengths", m.fec_packet_lengths);
}

template <class V, RecordOf<ConnectMessage> M>
void fields(V& v, M& m) {
  v.uint64(1, "session_id", m.session_id);
  v.string(2, "platform", m.platform);
  v.string(3, "transport", m.transport);
}

template <class V, RecordOf<MuteMessage> M>
void fields(V& v, M& m) {
  // Absent and false are different here: a present false is written as a key and a zero byte,
  // while a plain boolean leaves false out.
  v.optional_bool(1, "is_muted", m.is_muted);
}

template <class V, RecordOf<PingMessage> M>
void fields(V& v, M& m) {
  v.int64(1, "timestamp", m.timestamp);
}

template <class V, RecordOf<PongMessage> M>
void fields(V& v, M& m) {
  v.int64(1, "timestamp", m.timestamp);
}

template <class V, RecordOf<PluginMessage> M>
void fields(V& v, M& m) {
  v.string(1, "source", m.source);
  v.string(2, "target", m.target);
  v.string(3, "topic", m.topic);
  v.bytes(4, "payload", m.payload);
  v.uint64(5, "correlation_id", m.correlation_id);
  v.boolean(6, "is_response", m.is_response);
  v.int32(7, "error_code", m.error_code);
  v.string(8, "error_message", m.error_message);
}

template <class V, RecordOf<StatsMessage> M>
void fields(V& v, M& m) {
  v.int32(1, "rtt_ms", m.rtt_ms);
  v.float32(2, "jitter_ms", m.jitter_ms);
  v.float32(3, "packet_loss", m.packet_loss);
  v.int32(4, "latency_ms", m.latency_ms);
}

// The entries are independent optionals, not a choice of one: a payload holding both ping and pong
// fills both, and encoding writes each one that is set. Number 4 is not listed, so an incoming
// field 4 is skipped like any unknown field.
template <class V, RecordOf<MessageWrapper> M>
void fields(V& v, M& m) {
  v.message(1, "audio_packet", m.audio_packet);
  v.message(2, "connect", m.connect);
  v.message(3, "mute", m.mute);
  v.message(5, "ping", m.ping);
  v.message(6, "pong", m.pong);
  v.message(7, "plugin_message", m.plugin_message);
  v.message(8, "stats", m.stats);
}

// ---------------------------------------------------------------------------
// Encoding.

constexpr std::size_t varint_len(std::uint64_t value) {
  // Seven bits fit in a byte, rounded up. Or-ing in 1 makes zero count as one bit, since it still
  // takes a byte. 127 has 7 bits, (7 + 6) / 7 = 1; 128 has 8 bits, 14 / 7 = 2; a full 64 bits give
  // 70 / 7 = 10.
  return std::size_t(std::bit_width(value | 1) + 6) / 7;
}

// The wire type fills the low three bits of the key and cannot change its length, so it is left
// out. Field 15 gives 120 and one byte, field 16 gives 128 and two.
constexpr std::size_t key_len(std::uint32_t number) {
  return varint_len(std::uint64_t(number) << 3);
}

// int32 is sign-extended to 64 bits on the wire, so a negative value takes ten bytes.
constexpr std::uint64_t int32_wire(std::int32_t value) {
  return std::uint64_t(std::int64_t(value));
}

// Declared ahead because Sizer::message and body_len call each other, once for each level of
// nesting.
template <class T>
std::size_t body_len(const T& record);

// Each method must skip a value under exactly the condition the Writer method of the same name
// uses. If the two differ, Writer runs past the storage or leaves part of it unfilled.
struct Sizer {
  std::size_t total = 0;

  void varint_field(std::uint32_t number, std::uint64_t value) {
    if (value != 0) total += key_len(number) + varint_len(value);
  }
  void int32(std::uint32_t n, std::string_view, std::int32_t v) { varint_field(n, int32_wire(v)); }
  void int64(std::uint32_t n, std::string_view, std::int64_t v) {
    varint_field(n, std::uint64_t(v));
  }
  void uint64(std::uint32_t n, std::string_view, std::uint64_t v) { varint_field(n, v); }
  void boolean(std::uint32_t n, std::string_view, bool v) { varint_field(n, v ? 1 : 0); }
  void optional_bool(std::uint32_t n, std::string_view, const std::optional<bool>& v) {
    if (v) total += key_len(n) + 1;
  }
  void float32(std::uint32_t n, std::string_view, float v) {
    // NaN compares unequal and is written; -0.0 compares equal and is not.
    if (v != 0.0f) total += key_len(n) + 4;
  }
  void len_field(std::uint32_t number, std::size_t size) {
    if (size != 0) total += key_len(number) + varint_len(size) + size;
  }
  void bytes(std::uint32_t n, std::string_view, const Bytes& v) { len_field(n, v.size()); }
  void string(std::uint32_t n, std::string_view, const std::string& v) { len_field(n, v.size()); }
  void packed_uint32(std::uint32_t n, std::string_view, const std::vector<std::uint32_t>& v);
  template <class T>
  void message(std::uint32_t n, std::string_view, const std::optional<T>& v) {
    // Presence is decided by the optional, not by the content. A ping with timestamp 0 has an
    // empty body but still takes two bytes, key and length 0, so the receiver sees that a ping was
    // sent.
    if (!v) return;
    const std::size_t size = body_len(*v);
    total += key_len(n) + varint_len(size) + size;
  }
};

// Length of the values alone, without key or prefix: {1, 300} takes 1 + 2 = 3 bytes.
std::size_t packed_len(const std::vector<std::uint32_t>& values) {
  std::size_t size = 0;
  for (std::uint32_t value : values) size += varint_len(value);
  return size;
}

void Sizer::packed_uint32(std::uint32_t n, std::string_view, const std::vector<std::uint32_t>& v) {
  // Each value takes at least one byte, so the size is 0 exactly when the vector is empty, which
  // matches the empty check in Writer.
  len_field(n, packed_len(v));
}

template <class T>
std::size_t body_len(const T& record) {
  Sizer sizer;
  fields(sizer, record);
  return sizer.total;
}

// Writes into storage already sized by Sizer.
struct Writer {
  // The next byte to fill. Nothing here checks for the end of the storage; encode_append provides
  // the room beforehand.
  std::uint8_t* out;

  void put_varint(std::uint64_t value) {
    // Low seven bits go first, with the top bit set while more follow. 300 is 0x12c: the first
    // byte is 0xac, 2 remains after the shift, and the output is ac 02.
    while (value >= 0x80) {
      *out++ = std::uint8_t(value | 0x80);
      value >>= 7;
    }
    *out++ = std::uint8_t(value);
  }
  void put_key(std::uint32_t number, std::uint8_t wire_type) {
    put_varint((std::uint64_t(number) << 3) | wire_type);
  }
  void put_raw(const void* data, std::size_t size) {
    std::memcpy(out, data, size);
    out += size;
  }

  void varint_field(std::uint32_t number, std::uint64_t value) {
    if (value == 0) return;
    put_key(number, kVarint);
    put_varint(value);
  }
  void int32(std::uint32_t n, std::string_view, std::int32_t v) { varint_field(n, int32_wire(v)); }
  void int64(std::uint32_t n, std::string_view, std::int64_t v) {
    varint_field(n, std::uint64_t(v));
  }
  void uint64(std::uint32_t n, std::string_view, std::uint64_t v) { varint_field(n, v); }
  void boolean(std::uint32_t n, std::string_view, bool v) { varint_field(n, v ? 1 : 0); }
  void optional_bool(std::uint32_t n, std::string_view, const std::optional<bool>& v) {
    if (!v) return;
    put_key(n, kVarint);
    put_varint(*v ? 1 : 0);
  }
  void float32(std::uint32_t n, std::string_view, float v) {
    if (v == 0.0f) return;
    put_key(n, kFixed32);
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // Taken apart by shifts, so the wire order is little-endian whatever the byte order of the
    // host.
    const std::uint8_t le[4] = {std::uint8_t(bits), std::uint8_t(bits >> 8),
                                std::uint8_t(bits >> 16), std::uint8_t(bits >> 24)};
    put_raw(le, sizeof le);
  }
  void len_field(std::uint32_t number, const void* data, std::size_t size) {
    if (size == 0) return;
    put_key(number, kLen);
    put_varint(size);
    put_raw(data, size);
  }
  void bytes(std::uint32_t n, std::string_view, const Bytes& v) {
    len_field(n, v.data(), v.size());
  }
  void string(std::uint32_t n, std::string_view, const std::string& v) {
    len_field(n, v.data(), v.size());
  }
  void packed_uint32(std::uint32_t n, std::string_view, const std::vector<std::uint32_t>& v) {
    if (v.empty()) return;
    put_key(n, kLen);
    put_varint(packed_len(v));
    for (std::uint32_t value : v) put_varint(value);
  }
  template <class T>
  void message(std::uint32_t n, std::string_view, const std::optional<T>& v) {
    if (!v) return;
    put_key(n, kLen);
    // The length precedes the body, so the body is measured again here before it is written. The
    // nested fields then go through this same Writer, which leaves `out` just past the body, ready
    // for the next field.
    put_varint(body_len(*v));
    fields(*this, *v);
  }
};

// ---------------------------------------------------------------------------
// Decoding.

bool is_valid_utf8(const std::uint8_t* p, const std::uint8_t* end) {
  while (p != end) {
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // Range of the second byte, which rules out overlong forms, surrogates and
    // code points above U+10FFFF; later bytes are always 80..BF.
    std::size_t size = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      size = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      size = 3;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      size = 4;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    } else {
      // Reached by a continuation byte with no lead before it, by c0 and c1, which could start
      // only overlong forms, and by f5 and above.
      return false;
    }
    // Must come before the reads of p[1] and beyond, since a sequence cut off by the end of the
    // string would otherwise be read past it.
    if (std::size_t(end - p) < size) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < size; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += size;
  }
  return true;
}

// A non-owning range with p never past end; the readers check left() or at_end() before they
// advance. Passing it by reference consumes input for the caller, while passing it by value, as
// read_message does, leaves the caller's position alone.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;

  [[nodiscard]] bool at_end() const { return p == end; }
  [[nodiscard]] std::size_t left() const { return std::size_t(end - p); }
};

// Every read returns false on failure with error_ filled in: the primitive
// reads set only the code, and the innermost message loop adds where it was.
class Decoder {
 public:
  [[nodiscard]] const DecodeError& error() const { return error_; }

  template <class T>
  bool read_message(Cursor in, int depth, T& record);

  bool fail(DecodeErrorCode code) {
    error_.code = code;
    return false;
  }
  bool fail_wire_type(std::uint8_t found, std::uint8_t accepted) {
    error_.wire_type = found;
    error_.accepted_wire_types = accepted;
    return fail(DecodeErrorCode::WrongWireType);
  }

  // `value` is written only on success, though `in` has moved on even after a failure. The bytes
  // ac 02 give 0x2c + (2 << 7) = 300. Padded forms such as 80 00 for zero are accepted.
  bool read_varint(Cursor& in, std::uint64_t& value) {
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (in.at_end()) return fail(DecodeErrorCode::Truncated);
      const std::uint8_t byte = *in.p++;
      // The tenth byte carries bit 63 only.
      if (i == 9 && byte > 1) return fail(DecodeErrorCode::VarintTooLong);
      result |= std::uint64_t(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        value = result;
        return true;
      }
    }
    return fail(DecodeErrorCode::VarintTooLong);  // not reached: the tenth byte ends it
  }

  bool read_fixed32(Cursor& in, std::uint32_t& value) {
    if (in.left() < 4) return fail(DecodeErrorCode::Truncated);
    value = std::uint32_t(in.p[0]) | std::uint32_t(in.p[1]) << 8 | std::uint32_t(in.p[2]) << 16 |
            std::uint32_t(in.p[3]) << 24;
    in.p += 4;
    return true;
  }

  bool skip(Cursor& in, std::size_t size) {
    if (in.left() < size) return fail(DecodeErrorCode::Truncated);
    in.p += size;
    return true;
  }

  // A length prefix and the range it covers; in moves past the range.
  bool read_len(Cursor& in, Cursor& range) {
    std::uint64_t size = 0;
    if (!read_varint(in, size)) return false;
    // Compared before the end pointer is formed, so an oversized length cannot produce a range
    // outside the input.
    if (size > in.left()) return fail(DecodeErrorCode::Truncated);
    range = {in.p, in.p + size};
    in.p += size;
    return true;
  }

  bool read_key(Cursor& in, std::uint32_t& number, std::uint8_t& wire_type) {
    std::uint64_t key = 0;
    if (!read_varint(in, key)) return false;
    if (key > 0xffffffffu) return fail(DecodeErrorCode::KeyTooLarge);
    // Set before the checks below, so that read_message can still name the field when the wire
    // type is undefined. If the varint fails or the key is too large, the number stays at the
    // caller's 0. Example: key 0x12 is 18, giving number 2 and wire type 2.
    number = std::uint32_t(key >> 3);
    wire_type = std::uint8_t(key & 7);
    if (wire_type > kFixed32) {
      error_.wire_type = wire_type;
      return fail(DecodeErrorCode::UndefinedWireType);
    }
    if (number == 0) return fail(DecodeErrorCode::FieldNumberZero);
    return true;
  }

  // Skips the value of a field this schema does not know.
  bool skip_field(Cursor& in, std::uint32_t number, std::uint8_t wire_type, int depth) {
    std::uint64_t ignored = 0;
    Cursor range{};
    switch (wire_type) {
      case kVarint:
        return read_varint(in, ignored);
      case kFixed64:
        return skip(in, 8);
      case kLen:
        return read_len(in, range);
      case kStartGroup:
        return skip_group(in, number, depth - 1);
      case kFixed32:
        return skip(in, 4);
      default:  // kEndGroup: the loops that own a group consume its end
        return fail(DecodeErrorCode::UnmatchedEndGroup);
    }
  }

  // Skips a group's content up to and including its end key.
  bool skip_group(Cursor& in, std::uint32_t number, int depth) {
    // The depth check bounds the recursion through skip_field, which passes one level less for
    // each inner group. For group 9 the start key is 0x4b and the matching end key 0x4c; an end
    // key with another number fails. `in` stops at the enclosing message's end, so a group cannot
    // close outside the message it began in.
    if (depth <= 0) return fail(DecodeErrorCode::TooDeep);
    while (!in.at_end()) {
      std::uint32_t inner = 0;
      std::uint8_t wire_type = 0;
      if (!read_key(in, inner, wire_type)) return false;
      if (wire_type == kEndGroup) {
        return inner == number || fail(DecodeErrorCode::UnmatchedEndGroup);
      }
      if (!skip_field(in, inner, wire_type, depth)) return false;
    }
    return fail(DecodeErrorCode::Truncated);
  }

  // Records where the failure happened; a failure already placed inside a
  // nested message gets the outer step in front of its path.
  void locate(std::string_view message, std::string_view field, std::uint32_t number) {
    // Called once per message level as the recursion unwinds, innermost first. A bad platform
    // string first records ConnectMessage.platform, then the wrapper's loop adds
    // MessageWrapper.connect as an outer step. The stored views stay valid because the names are
    // string literals.
    if (error_.message.empty()) {
      error_.message = message;
      error_.field = field;
      error_.field_number = number;
      return;
    }
    assert(error_.outer_count < DecodeError::kMaxSteps);
    // Shifts the known steps back by one, since each later call comes from further out; outer[0]
    // is therefore the outermost step.
    for (std::size_t i = error_.outer_count; i > 0; --i) error_.outer[i] = error_.outer[i - 1];
    error_.outer[0] = {message, field};
    ++error_.outer_count;
  }

 private:
  DecodeError error_;
};

// Visits the fields of a record for one key, reading the value into the field
// whose number matches.
struct FieldReader {
  FieldReader(Decoder& d, Cursor& c, std::uint32_t n, std::uint8_t w, int level)
      : decoder(d), in(c), number(n), wire_type(w), depth(level) {}

  Decoder& decoder;
  Cursor& in;
  std::uint32_t number;
  std::uint8_t wire_type;
  int depth;
  // `matched` without `ok` means that the field is known but its value was refused or unreadable.
  // Without `matched` nothing was consumed, and read_message has to skip the value itself.
  bool matched = false;
  bool ok = true;
  std::string_view name;

  // False means either that this is not the field for the key or that its wire type is wrong; the
  // second case also clears `ok`. A caller may read from `in` only after true, because the other
  // visitor calls for the same key must not consume input.
  bool take(std::uint32_t n, std::string_view field, std::uint8_t accepted) {
    if (matched || n != number) return false;
    matched = true;
    name = field;
    if ((accepted & bit(wire_type)) == 0) {
      ok = decoder.fail_wire_type(wire_type, accepted);
      return false;
    }
    return true;
  }
  bool varint(std::uint64_t& value) { return ok = decoder.read_varint(in, value); }

  void int32(std::uint32_t n, std::string_view f, std::int32_t& v) {
    std::uint64_t raw = 0;
    // Keeps the low 32 bits, which undoes the sign extension: -1 arrives as ten bytes holding 64
    // one bits and becomes 0xffffffff, again -1. When a scalar field is repeated, the last value
    // wins.
    if (take(n, f, bit(kVarint)) && varint(raw)) v = std::int32_t(std::uint32_t(raw));
  }
  void int64(std::uint32_t n, std::string_view f, std::int64_t& v) {
    std::uint64_t raw = 0;
    if (take(n, f, bit(kVarint)) && varint(raw)) v = std::int64_t(raw);
  }
  void uint64(std::uint32_t n, std::string_view f, std::uint64_t& v) {
    std::uint64_t raw = 0;
    if (take(n, f, bit(kVarint)) && varint(raw)) v = raw;
  }
  void boolean(std::uint32_t n, std::string_view f, bool& v) {
    std::uint64_t raw = 0;
    if (take(n, f, bit(kVarint)) && varint(raw)) v = raw != 0;
  }
  void optional_bool(std::uint32_t n, std::string_view f, std::optional<bool>& v) {
    std::uint64_t raw = 0;
    if (take(n, f, bit(kVarint)) && varint(raw)) v = raw != 0;
  }
  void float32(std::uint32_t n, std::string_view f, float& v) {
    std::uint32_t raw = 0;
    if (!take(n, f, bit(kFixed32))) return;
    if ((ok = decoder.read_fixed32(in, raw))) v = std::bit_cast<float>(raw);
  }
  bool range(Cursor& r) { return ok = decoder.read_len(in, r); }
  void bytes(std::uint32_t n, std::string_view f, Bytes& v) {
    Cursor r{};
    if (take(n, f, bit(kLen)) && range(r)) v.assign(r.p, r.end);
  }
  void string(std::uint32_t n, std::string_view f, std::string& v) {
    Cursor r{};
    if (!take(n, f, bit(kLen)) || !range(r)) return;
    // Checked before the assignment, so a string that is not valid UTF-8 does not reach the
    // record.
    if (!is_valid_utf8(r.p, r.end)) {
      ok = decoder.fail(DecodeErrorCode::InvalidUtf8);
      return;
    }
    v.assign(reinterpret_cast<const char*>(r.p), r.left());
  }
  void packed_uint32(std::uint32_t n, std::string_view f, std::vector<std::uint32_t>& v) {
    // Accepts the packed form and single values alike. Both append, so several occurrences, even
    // of mixed forms, add up in the order they arrive.
    if (!take(n, f, bit(kLen) | bit(kVarint))) return;
    std::uint64_t raw = 0;
    if (wire_type == kVarint) {
      if (varint(raw)) v.push_back(std::uint32_t(raw));
      return;
    }
    Cursor r{};
    if (!range(r)) return;
    // Every value ends in a byte below 0x80, so this counts them for one allocation.
    std::size_t count = 0;
    for (const std::uint8_t* p = r.p; p != r.end; ++p) count += *p < 0x80;
    v.reserve(v.size() + count);
    while (!r.at_end()) {
      // Reads from the inner range, so a value whose last byte lies beyond the length prefix fails
      // as Truncated instead of running into the next field.
      if (!(ok = decoder.read_varint(r, raw))) return;
      v.push_back(std::uint32_t(raw));
    }
  }
  template <class T>
  void message(std::uint32_t n, std::string_view f, std::optional<T>& v) {
    Cursor r{};
    if (!take(n, f, bit(kLen)) || !range(r)) return;
    // A repeated occurrence merges into what the earlier ones built.
    if (!v) v.emplace();
    // A failure in here has normally been located by the nested loop already, so the enclosing
    // loop adds just its own step. TooDeep is the exception: it is raised before that loop starts,
    // and the enclosing loop gives it its place.
    ok = decoder.read_message(r, depth - 1, *v);
  }
};

// Finds the name of a field number, for errors raised before the field is read.
struct NameFinder {
  // A number outside the schema, or the 0 left by an unreadable key, matches nothing and leaves
  // `name` empty. The values passed in are ignored.
  std::uint32_t number;
  std::string_view name;

  void found(std::uint32_t n, std::string_view f) {
    if (n == number) name = f;
  }
  void int32(std::uint32_t n, std::string_view f, const std::int32_t&) { found(n, f); }
  void int64(std::uint32_t n, std::string_view f, const std::int64_t&) { found(n, f); }
  void uint64(std::uint32_t n, std::string_view f, const std::uint64_t&) { found(n, f); }
  void boolean(std::uint32_t n, std::string_view f, const bool&) { found(n, f); }
  void optional_bool(std::uint32_t n, std::string_view f, const std::optional<bool>&) {
    found(n, f);
  }
  void float32(std::uint32_t n, std::string_view f, const float&) { found(n, f); }
  void bytes(std::uint32_t n, std::string_view f, const Bytes&) { found(n, f); }
  void string(std::uint32_t n, std::string_view f, const std::string&) { found(n, f); }
  void packed_uint32(std::uint32_t n, std::string_view f, const std::vector<std::uint32_t>&) {
    found(n, f);
  }
  template <class T>
  void message(std::uint32_t n, std::string_view f, const std::optional<T>&) {
    found(n, f);
  }
};

// Reads until the range is used up, so an empty range succeeds and leaves the record as it was.
// Fields already read stay in the record after a failure; decode then returns the error instead of
// the wrapper.
template <class T>
bool Decoder::read_message(Cursor in, int depth, T& record) {
  if (depth <= 0) return fail(DecodeErrorCode::TooDeep);
  while (!in.at_end()) {
    std::uint32_t number = 0;
    std::uint8_t wire_type = 0;
    if (!read_key(in, number, wire_type)) {
      NameFinder finder{number, {}};
      fields(finder, std::as_const(record));
      locate(kName<T>, finder.name, number);
      return false;
    }
    FieldReader reader{*this, in, number, wire_type, depth};
    fields(reader, record);
    if (!reader.matched) {
      // Takes the same depth as this message, as skip_field itself subtracts the level when the
      // value is a group.
      if (!skip_field(in, number, wire_type, depth)) {
        locate(kName<T>, {}, number);
        return false;
      }
    } else if (!reader.ok) {
      locate(kName<T>, reader.name, number);
      return false;
    }
  }
  return true;
}

std::string_view reason(DecodeErrorCode code) {
  switch (code) {
    case DecodeErrorCode::Truncated:
      return "value runs past the end of the payload";
    case DecodeErrorCode::VarintTooLong:
      return "varint longer than 64 bits";
    case DecodeErrorCode::KeyTooLarge:
      return "key above 2^32-1";
    case DecodeErrorCode::FieldNumberZero:
      return "field number 0";
    case DecodeErrorCode::UndefinedWireType:
      return "undefined wire type";
    case DecodeErrorCode::WrongWireType:
      return "wrong wire type";
    case DecodeErrorCode::InvalidUtf8:
      return "invalid UTF-8";
    case DecodeErrorCode::UnmatchedEndGroup:
      return "end-group key without its start";
    case DecodeErrorCode::TooDeep:
      // Repeats the value of kMaxDepth in words, so the two have to change together.
      return "nesting deeper than 100";
  }
  return "unknown error";
}

}  // namespace

// An empty payload is valid and gives a wrapper with no message set. Unknown fields are dropped,
// so encoding the result again need not reproduce the payload.
std::expected<MessageWrapper, DecodeError> MessageWrapper::decode(
    std::span<const std::uint8_t> payload) {
  MessageWrapper wrapper;
  Decoder decoder;
  if (!decoder.read_message(Cursor{payload.data(), payload.data() + payload.size()}, kMaxDepth,
                            wrapper)) {
    return std::unexpected(decoder.error());
  }
  return wrapper;
}

std::size_t MessageWrapper::encoded_len() const { return body_len(*this); }

Bytes MessageWrapper::encode_to_vec() const {
  Bytes out;
  encode_append(out);
  return out;
}

// Keeps what `out` already holds and writes behind it. The size comes from a full walk of the
// record and the writing from a second one, so the record must not change in between.
void MessageWrapper::encode_append(Bytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + encoded_len());
  Writer writer{out.data() + start};
  fields(writer, *this);
  // Holds only if Writer filled exactly the bytes that Sizer counted.
  assert(writer.out == out.data() + out.size());
}

// Builds the place, the reason and then the enclosing steps from the outside in, for example
// "ConnectMessage.platform: invalid UTF-8 (in MessageWrapper.connect)". A field without a name
// appears by number, as in "MessageWrapper field 9", and number 0 leaves the message name alone.
std::string to_string(const DecodeError& error) {
  std::string text(error.message);
  if (!error.field.empty()) {
    text += '.';
    text += error.field;
  } else if (error.field_number != 0) {
    text += fmt::format(" field {}", error.field_number);
  }
  text += ": ";
  switch (error.code) {
    case DecodeErrorCode::WrongWireType: {
      text += fmt::format("wire type {} where ", error.wire_type);
      bool first = true;
      // Highest first, so the packed form reads "2 or 0".
      for (int w = kFixed32; w >= 0; --w) {
        if ((error.accepted_wire_types & bit(std::uint8_t(w))) == 0) continue;
        text += first ? "" : " or ";
        text += char('0' + w);
        first = false;
      }
      text += " is expected";
      break;
    }
    case DecodeErrorCode::UndefinedWireType:
      text += fmt::format("undefined wire type {}", error.wire_type);
      break;
    default:
      text += reason(error.code);
      break;
  }
  if (error.outer_count != 0) {
    text += " (in ";
    for (std::size_t i = 0; i < error.outer_count; ++i) {
      if (i != 0) text += ", ";
      text += error.outer[i].message;
      text += '.';
      text += error.outer[i].field;
    }
    text += ')';
  }
  return text;
}

}  // namespace sonvex_protocol

/*
 * Decodes the raw bytes of terminal input into key and mouse events. feed appends to a buffer, and
 * drain takes one sequence after another off its front through parse_one, which reports the bytes
 * used or that more are needed. An unfinished sequence stays buffered for the next feed, while
 * finish_pending forces a decision on it, which is how a lone ESC becomes the Esc key. Pasted text
 * between the bracketed-paste markers is discarded, with in_paste_ carrying that state across
 * calls.
 */
#include "sonvex-tui/term/input.hpp"

#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::optional<Key> control_key(unsigned char b) {
  switch (b) {
    case '\t':
      return Key{KeyCode::Tab};
    case '\r':
    case '\n':
      return Key{KeyCode::Enter};
    case 0x7F:
    case 0x08:
      return Key{KeyCode::Backspace};
    default:
      break;
  }
  // Ctrl with a letter arrives as the letter's place in the alphabet: 3 becomes 'a' + 2 = 'c' with
  // ctrl. Tab, Enter and Backspace (9, 10, 13 and 8) fall in the same range, so the switch must
  // take them first.
  if (b >= 1 && b <= 26) return Key{KeyCode::Char, static_cast<char32_t>('a' + b - 1), true};
  return std::nullopt;
}

// The length of the UTF-8 sequence that starts with b (1 for a stray byte).
std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes.
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 1;
}

void apply_modifiers(Key& key, int param) {
  // xterm: 1 + (shift 1 | alt 2 | ctrl 4).
  if (param < 2) return;
  // A parameter of 6 gives bits 5, which is shift and ctrl.
  int bits = param - 1;
  key.shift = bits & 1;
  key.alt = bits & 2;
  key.ctrl = bits & 4;
}

std::optional<KeyCode> arrow(char c) {
  switch (c) {
    case 'A':
      return KeyCode::Up;
    case 'B':
      return KeyCode::Down;
    case 'C':
      return KeyCode::Right;
    case 'D':
      return KeyCode::Left;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  return drain(false);
}

std::vector<InputEvent> InputDecoder::finish_pending() { return drain(true); }

std::vector<InputEvent> InputDecoder::drain(bool final) {
  std::vector<InputEvent> out;
  while (!buffer_.empty()) {
    if (in_paste_) {
      auto end = buffer_.find(kPasteEnd);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = final ? 0 : std::min(buffer_.size(), kPasteEnd.size() - 1);
        // The marker has six bytes, so at most five can be its beginning: of 20 bytes without it,
        // the last 5 stay for the next feed to complete.
        buffer_.erase(0, buffer_.size() - keep);
        break;
      }
      buffer_.erase(0, end + kPasteEnd.size());
      in_paste_ = false;
      continue;
    }
    std::size_t used = 0;
    if (parse_one(out, used, final) == Parse::Incomplete) break;
    // At least one byte goes in each round, so the loop cannot stand still.
    buffer_.erase(0, used == 0 ? 1 : used);
  }
  return out;
}

// Reads one sequence from the front of buffer_. Done means that `used` bytes can go, whether or
// not an event was pushed; Incomplete leaves them for later and is returned only when final is
// false.
InputDecoder::Parse InputDecoder::parse_one(std::vector<InputEvent>& out, std::size_t& used,
                                            bool final) {
  const std::string& b = buffer_;
  const auto first = static_cast<unsigned char>(b[0]);
  if (first != static_cast<unsigned char>(kEsc)) {
    if (auto key = control_key(first)) {
      out.push_back(*key);
      used = 1;
      return Parse::Done;
    }
    std::size_t len = utf8_length(first);
    if (b.size() < len) {
      if (!final) return Parse::Incomplete;
      used = b.size();
      return Parse::Done;
    }
    auto chars = decode_utf8(std::string_view(b).substr(0, len));
    if (first < 0x20 || (chars.size() == 1 && chars[0] == kReplacement)) {
      used = len;  // neither printable nor a key we know
      return Parse::Done;
    }
    out.push_back(Key{KeyCode::Char, chars[0]});
    used = len;
    return Parse::Done;
  }

  // ESC: a declared key, a lone Esc, an Alt prefix, or a sequence.
  for (const auto& key : declared_) {
    // Declared sequences come before the built-in rules, so they win over them. They are tried in
    // order, and the first full or partial match decides.
    if (b.starts_with(key.bytes)) {
      out.push_back(Key{key.code, 0, false, false, key.code == KeyCode::BackTab});
      used = key.bytes.size();
      return Parse::Done;
    }
    if (!final && key.bytes.starts_with(b)) return Parse::Incomplete;
  }
  if (b.size() == 1) {
    if (!final) return Parse::Incomplete;
    out.push_back(Key{KeyCode::Esc});
    used = 1;
    return Parse::Done;
  }
  const char second = b[1];
  if (second == 'O') {  // SS3: one final byte
    if (b.size() < 3) {
      if (!final) return Parse::Incomplete;
      used = b.size();
      return Parse::Done;
    }
    if (auto code = arrow(b[2])) out.push_back(Key{*code});
    used = 3;
    return Parse::Done;
  }
  if (second != '[') {
    // The second ESC stays in the buffer, since it may open a sequence of its own, such as an
    // arrow.
    if (second == kEsc) {  // ESC ESC: the first one alone
      out.push_back(Key{KeyCode::Esc});
      used = 1;
      return Parse::Done;
    }
    // Alt with the key that follows.
    const auto next = static_cast<unsigned char>(second);
    // Control bytes keep their meaning behind ESC: ESC 0x7F is Alt with Backspace, ESC 0x03 is Alt
    // and Ctrl with c.
    if (auto key = control_key(next)) {
      key->alt = true;
      out.push_back(*key);
      used = 2;
      return Parse::Done;
    }
    const std::size_t len = utf8_length(next);
    if (b.size() < 1 + len) {
      if (!final) return Parse::Incomplete;
      used = b.size();
      return Parse::Done;
    }
    auto chars = decode_utf8(std::string_view(b).substr(1, len));
    if (next >= 0x20 && !(chars.size() == 1 && chars[0] == kReplacement)) {
      out.push_back(Key{KeyCode::Char, chars[0], false, true});
    }
    used = 1 + len;
    return Parse::Done;
  }

  // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
  std::size_t i = 2;
  // The three bytes are skipped by count because they can hold printable values, which would
  // otherwise come out as typed keys.
  if (b.size() > 2 && b[2] == 'M') {  // legacy mouse: three raw bytes follow
    if (b.size() < 6) {
      if (!final) return Parse::Incomplete;
      used = b.size();
      return Parse::Done;
    }
    used = 6;
    return Parse::Done;
  }
  while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 &&
         static_cast<unsigned char>(b[i]) <= 0x3F) {
    ++i;
  }
  if (i >= b.size()) {
    if (!final) return Parse::Incomplete;
    used = b.size();
    return Parse::Done;
  }
  const char fin = b[i];
  used = i + 1;
  if (static_cast<unsigned char>(fin) < 0x40 || static_cast<unsigned char>(fin) > 0x7E) {
    // The odd byte stays to be read afresh: in ESC [ 1 ESC [ A the first three bytes go and the
    // rest still gives Up.
    used = i;  // broken sequence: drop what came before the odd byte
    return Parse::Done;
  }
  const std::string params = b.substr(2, i - 2);
  if (fin == 'Z' && params.empty()) {
    out.push_back(Key{KeyCode::BackTab, 0, false, false, true});
    return Parse::Done;
  }
  if (auto code = arrow(fin)) {
    Key key{*code};
    // ESC[1;5C has the parameters "1;5"; the 5 after the semicolon gives Right with ctrl. If no
    // number can be read there, the key is dropped.
    if (auto semi = params.find(';'); semi != std::string::npos) {
      try {
        apply_modifiers(key, std::stoi(params.substr(semi + 1)));
      } catch (...) {
        return Parse::Done;
      }
    } else if (!params.empty() && params != "1") {
      return Parse::Done;
    }
    out.push_back(key);
    return Parse::Done;
  }
  if ((fin == 'M' || fin == 'm') && !params.empty() && params[0] == '<') {
    // ESC[<0;12;5M fills v with 0, 12 and 5: a left press at column 11, row 4 once counted from
    // zero.
    int v[3] = {0, 0, 0};
    int n = 0;
    bool ok = true;
    bool digits = false;
    for (std::size_t k = 1; k < params.size() && ok; ++k) {
      char c = params[k];
      if (c >= '0' && c <= '9') {
        v[n] = v[n] * 10 + (c - '0');
        // The cap is tested after each digit, so the value never gets near the limit of an int.
        if (v[n] > 100000) ok = false;
        digits = true;
      } else if (c == ';' && n < 2 && digits) {
        ++n;
        digits = false;
      } else {
        ok = false;
      }
    }
    // Exactly three numbers are needed, hence two semicolons and a digit after the last. Positions
    // start at 1, so a zero is refused before the subtraction below.
    if (!ok || n != 2 || !digits || v[1] < 1 || v[2] < 1) return Parse::Done;
    const int button = v[0];
    if (button & 32) return Parse::Done;      // motion
    // Removing the modifier bits lets a shifted wheel step, 68, count as 64.
    const int base = button & ~(4 | 8 | 16);  // shift, meta, ctrl
    std::optional<Mouse::Kind> kind;
    if (base == 0) kind = fin == 'M' ? Mouse::Kind::LeftPress : Mouse::Kind::LeftRelease;
    if (base == 64 && fin == 'M') kind = Mouse::Kind::WheelUp;
    if (base == 65 && fin == 'M') kind = Mouse::Kind::WheelDown;
    if (kind) {
      // The cap above still allows 100000, so the position is limited to 65535 before it is
      // narrowed to 16 bits.
      out.push_back(Mouse{*kind, static_cast<std::uint16_t>(std::min(v[1] - 1, 65535)),
                          static_cast<std::uint16_t>(std::min(v[2] - 1, 65535))});
    }
    return Parse::Done;
  }
  if (fin == '~' && params == "200") {
    // No event here: drain sees the flag on its next round and discards bytes up to the end
    // marker.
    in_paste_ = true;
    return Parse::Done;
  }
  // The check on the second character keeps ESC[50~ from passing as PageUp, while ESC[5;3~ is
  // accepted and gives PageUp with alt.
  if (fin == '~' && (params.starts_with("5") || params.starts_with("6")) &&
      (params.size() == 1 || params[1] == ';')) {
    Key key{params[0] == '5' ? KeyCode::PageUp : KeyCode::PageDown};
    if (params.size() > 2) {
      try {
        apply_modifiers(key, std::stoi(params.substr(2)));
      } catch (...) {
        return Parse::Done;
      }
    }
    out.push_back(key);
    return Parse::Done;
  }
  // Focus (ESC[I, ESC[O) and everything else: consumed, nothing.
  return Parse::Done;
}

}  // namespace sonvex_tui::term

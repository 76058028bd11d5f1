/*
 * Reads and writes configuration files, reporting bad input to the caller or the log.
 * read_config_object goes in stages: bytes from a regular file of bounded size, a UTF-8 check, a
 * parse that also refuses repeated keys and deep nesting, then the test for an object; an absent
 * file is kept apart from an unreadable one. salvage_members rebuilds a record member by member
 * when its strict decoding fails. Saving JSON renders the whole text in memory with Writer before
 * the file is touched.
 */
#include "sonvex-core/config/json_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sonvex-core/platform/files.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-protocol/json_string.hpp"

namespace sonvex_core::config {
namespace {

const auto& logger() {
  static auto l = sonvex_log::get("sonvex_core::config");
  return l;
}

// The offset of the first byte that is not UTF-8, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  // i stays on the lead byte until the sequence has passed, so a bad one is reported at its start.
  // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. C0 80 decodes to 0, below the two-byte minimum of
  // 0x80, and is refused.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is bad, and this check keeps the loop below inside
    // the view.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) { return !invalid_utf8_at(s); }

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the descriptor on each return path of the reader. A negative one from a failed open is
// tolerated, since the guard is made before that result is tested. A copy would close the same
// descriptor twice, so keep a single guard.
struct ClosedOnExit {
  int fd;
  ~ClosedOnExit() {
    if (fd >= 0) ::close(fd);
  }
};

// Far beyond any configuration file; a bigger one is not read into memory.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

std::string strip_exception_prefix(std::string_view what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// to_chars gives the shortest text that reads back to the same value of type F, whatever the
// locale. ".0" is added to whole numbers, so 70 is written as 70.0 and parses as a float again;
// 1e+20 already shows its form. Infinity and NaN have no JSON spelling and return false with out
// untouched.
template <class F>
bool write_float(std::string& out, F value) {
  if (!std::isfinite(value)) return false;
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc{}) return false;
  std::string_view text(buf.data(), end);
  out += text;
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
  return true;
}

// Appends to out by recursion; false means stop, with error set and out holding a partial text
// that must not be used.
struct Writer {
  FloatForm floats;
  JsonLayout layout;
  std::string out;
  std::string error;

  bool value(const Json& v, int indent) {
    switch (v.type()) {
      case Json::value_t::object:
        return container(v, indent, '{', '}', true);
      case Json::value_t::array:
        return container(v, indent, '[', ']', false);
      case Json::value_t::string:
        sonvex_protocol::append_json_string(out, v.get_ref<const std::string&>());
        return true;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return true;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return true;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        bool ok = floats == FloatForm::F32 ? write_float(out, static_cast<float>(d))
                                           : write_float(out, d);
        // Compact output writes null for infinity and NaN; pretty output, which the saved files
        // use, fails instead, so the save is refused.
        if (!ok && layout == JsonLayout::Compact) {
          out += "null";
          return true;
        }
        if (!ok) error = fmt::format("cannot write the number {} in JSON", d);
        return ok;
      }
      case Json::value_t::null:
        out += "null";
        return true;
      default:
        error = "unsupported JSON value";
        return false;
    }
  }

  bool container(const Json& v, int indent, char open, char close, bool is_object) {
    if (v.empty()) {
      out.push_back(open);
      out.push_back(close);
      return true;
    }
    if (layout == JsonLayout::Compact) return compact(v, open, close, is_object);
    out.push_back(open);
    out.push_back('\n');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      // Members stand two spaces deeper than the closing bracket, which returns to indent: the
      // gains list inside equalizer sits at 4, so its numbers stand at 6.
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      if (is_object) {
        sonvex_protocol::append_json_string(out, it.key());
        out += ": ";
      }
      if (!value(*it, indent + 2)) return false;
    }
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back(close);
    return true;
  }

  bool compact(const Json& v, char open, char close, bool is_object) {
    out.push_back(open);
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      if (is_object) {
        sonvex_protocol::append_json_string(out, it.key());
        out.push_back(':');
      }
      if (!value(*it, 0)) return false;
    }
    out.push_back(close);
    return true;
  }
};

}  // namespace

std::filesystem::path config_dir() { return platform::sonvex_config_dir(); }

std::filesystem::path config_file(std::string_view file_name) { return config_dir() / file_name; }

std::expected<Json, std::string> parse_json_text(std::string_view text, int max_depth) {
  // nlohmann skips a leading UTF-8 byte-order mark silently, so it has to be refused before the
  // parse.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("byte-order mark at line 1, column 1 is not allowed");
  }
  // The parser takes a NUL byte for the end of the text, so a value followed by a NUL
  // and anything at all would pass.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto line_start = before.rfind('\n');
    // Counted in bytes from 1: a NUL right after "{}" is column 3, and one right after a line
    // break is column 1 of the next line.
    const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return std::unexpected(
        fmt::format("NUL byte at line {}, column {} is not allowed", line, column));
  }
  // One set of names per open object, the innermost last, so the same name in two different
  // objects is no duplicate.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  bool too_deep = false;
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The outermost container has depth 0, so a max_depth of 1 accepts [] and refuses [[]]; zero
    // or less turns the limit off.
    if (max_depth > 0 && depth >= max_depth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
    }
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value and lets the parse go on. The flags are therefore read
    // afterwards, and a syntax error further along wins over both.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), on_event);
    if (too_deep) return std::unexpected(std::string("recursion limit exceeded"));
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate key \"{}\"", duplicate));
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(strip_exception_prefix(e.what()));
  }
}

std::string write_json_text(const Json& value, FloatForm floats, JsonLayout layout) {
  Writer w{floats, layout, {}, {}};
  // Failure gives an empty string, which cannot be confused with a result, since no JSON text is
  // empty.
  if (!w.value(value, 0)) return {};
  return std::move(w.out);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = platform::read_file(path);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return text;
}

std::expected<std::optional<std::string>, Unreadable> read_config_text(
    const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to nothing counts as present and is reported below
  // instead of being taken for a missing file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(Unreadable{errno_text(errno)});
  }
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  const ClosedOnExit file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  const int fd = file.fd;
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(Unreadable{"a symbolic link to nothing"});
    return std::unexpected(Unreadable{errno_text(errno)});
  }
  // Asked of the open descriptor, so the checks apply to the file that is read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(Unreadable{errno_text(errno)});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Unreadable{fmt::format("not a regular file ({})", kind_of_file(st.st_mode))});
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) {
    return std::unexpected(Unreadable{fmt::format("larger than {} bytes", kMaxConfigBytes)});
  }
  std::string bytes;
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Unreadable{errno_text(errno)});
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    // Checked again while reading because the file may grow after fstat gave its size.
    if (bytes.size() > kMaxConfigBytes) {
      return std::unexpected(Unreadable{fmt::format("larger than {} bytes", kMaxConfigBytes)});
    }
  }
  if (auto bad = invalid_utf8_at(bytes)) {
    return std::unexpected(Unreadable{fmt::format("not valid UTF-8 (byte {})", *bad), true});
  }
  return std::optional<std::string>(std::move(bytes));
}

std::expected<std::optional<Json>, Unreadable> read_config_object(
    const std::filesystem::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Json>();
  auto json = parse_json_text(**text, kConfigMaxDepth);
  // The true marks content that was read but is unusable, as opposed to a failed read.
  if (!json) return std::unexpected(Unreadable{std::move(json.error()), true});
  if (!json->is_object()) return std::unexpected(Unreadable{"not a JSON object", true});
  return std::optional<Json>(std::move(*json));
}

void warn_malformed(const std::filesystem::path& path, std::string_view reason) {
  logger()->warn("[Config] ignoring malformed {}: {}", path.string(), reason);
}

void warn_unreadable(const std::filesystem::path& path, std::string_view reason) {
  logger()->warn("[Config] cannot read {}: {}; using the defaults", path.string(), reason);
}

// Each member is tried on top of what has been accepted so far, and a refused one leaves kept as
// it was. defaults should pass check alone, or good members could be refused for a fault that is
// not theirs. Say gain is text and agcDecay is 2: gain fails and keeps its default, then agcDecay
// is accepted beside it.
Json salvage_members(const std::filesystem::path& path, const Json& object, const Json& defaults,
                     std::string_view strict_error,
                     const std::function<std::expected<void, std::string>(const Json&)>& check) {
  Json kept = defaults;
  bool lost_any = false;
  for (const auto& [key, value] : object.items()) {
    Json trial = kept;
    trial[key] = value;
    if (auto ok = check(trial); ok) {
      kept = std::move(trial);
    } else {
      lost_any = true;
      logger()->warn("[Config] {}: ignoring `{}` ({}); it keeps its default", path.string(), key,
                     ok.error());
    }
  }
  // With no member refused, the strict error came from something the object lacks, such as an
  // absent required member, so that error is logged as given.
  if (!lost_any) {
    logger()->warn("[Config] {}: {}; using the default for it", path.string(), strict_error);
  }
  return kept;
}

std::expected<void, std::string> save_json(std::string_view file_name, const Json& value,
                                           FloatForm floats) {
  return save_json_at(config_file(file_name), value, floats);
}

std::expected<void, std::string> save_json_at(const std::filesystem::path& path, const Json& value,
                                              FloatForm floats, SaveErrors errors) {
  Writer w{floats, JsonLayout::Pretty, {}, {}};
  // Serialised in full before writing, so a number without a JSON form leaves the existing file as
  // it was.
  if (!w.value(value, 0)) {
    if (errors == SaveErrors::Bare) return std::unexpected(w.error);
    return std::unexpected(
        fmt::format("serialize {} failed: {}", path.filename().string(), w.error));
  }
  return platform::write_file_atomically(path, w.out, errors);
}

std::expected<void, std::string> save_text_at(const std::filesystem::path& path,
                                              std::string_view bytes) {
  return platform::write_file_atomically(path, bytes);
}

}  // namespace sonvex_core::config

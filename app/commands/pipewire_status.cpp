/*
 * Fills one status record from the sound server's name, its sinks, a configuration file and the
 * os-release text. A probe that fails leaves a false or empty field instead of an error, so the
 * caller gets a record even when no server answers. The two text parsers take plain text and touch
 * neither the server nor the disk.
 */
#include "app/commands/pipewire_status.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include "sonvex-audio/engine/device.hpp"
#include "sonvex-audio/engine/pulse_admin.hpp"
#include "sonvex-core/platform/virtual_sink.hpp"

namespace sonvex::commands {
namespace {

std::string_view trim_quotes(std::string_view v) {
  // The size check keeps a lone quote from serving as both ends. Only one matching pair is
  // removed, so "rocky" loses its quotes and a text with mixed quotes stays whole.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

std::string_view family(std::string_view word) {
  for (std::string_view name : {"arch", "debian", "fedora"}) {
    if (word == name) return name;
  }
  // Matched by prefix because the ID carries a variant, as in opensuse-tumbleweed; the other
  // families need the exact word.
  if (word.starts_with("opensuse")) return "opensuse";
  return {};
}

std::string_view first_family(std::string_view words) {
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && words[i] == ' ') ++i;
    std::size_t end = words.find(' ', i);
    // The last word has no space after it. For "rhel centos fedora" the first two words name no
    // family and the third ends the search.
    if (end == std::string_view::npos) end = words.size();
    if (auto f = family(words.substr(i, end - i)); !f.empty()) return f;
    i = end;
  }
  return {};
}

bool has_sonvex_sink() {
  auto sinks = sonvex_audio::engine::default_backend()->output_devices();
  if (!sinks) return false;
  return std::any_of(sinks->begin(), sinks->end(), [](const auto& sink) {
    // The match is case-sensitive, and a sink without a name is passed over.
    return sink.name && sink.name->find("Sonvex") != std::string::npos;
  });
}

bool drop_in_installed() {
  auto dir = sonvex_core::platform::virtual_sink::pipewire_drop_in_dir();
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*dir / sonvex_core::platform::virtual_sink::kDropInFile,
                                          ec);
}

}  // namespace

std::string distro_from_os_release(std::string_view text) {
  std::string_view id, id_like;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // ID_LIKE= does not match here, since its third character is an underscore. If a key is
    // repeated, the last line wins.
    if (line.starts_with("ID=")) id = trim_quotes(line.substr(3));
    if (line.starts_with("ID_LIKE=")) id_like = trim_quotes(line.substr(8));
    // After a last line without a newline this lands one past the size, which ends the loop.
    pos = end + 1;
  }
  if (auto f = first_family(id); !f.empty()) return std::string(f);
  return std::string(first_family(id_like));
}

std::string sound_server_from_name(std::string_view server_name) {
  // pipewire-pulse answers "PulseAudio (on PipeWire 1.0.5)"; PulseAudio itself
  // "pulseaudio".
  std::string lower(server_name);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("pipewire") != std::string::npos ? "pipewire" : "pulseaudio";
}

app::PipeWireStatus pipewire_status(const std::filesystem::path& os_release) {
  app::PipeWireStatus status;
  auto server = sonvex_audio::engine::pulse_admin::server_name();
  status.available = server.has_value();
  if (server) status.server = sound_server_from_name(*server);
  // The sinks are listed only once a server has answered.
  status.device_exists = status.available && has_sonvex_sink();
  status.setup = drop_in_installed();
  // An unreadable file gives an empty text and so an empty distro.
  std::ifstream in(os_release);
  std::stringstream text;
  text << in.rdbuf();
  status.distro = distro_from_os_release(text.str());
  return status;
}

}  // namespace sonvex::commands

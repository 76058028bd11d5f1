/*
 * Creates and removes virtual devices on a PulseAudio server by loading and unloading its modules,
 * and lists sources, playback streams and the server's name. Each call opens a connection of its
 * own, runs its requests to completion and drops the connection on return. The server answers
 * through C callbacks that write into a local variable of the caller, passed as userdata, so a
 * request must be finished before that function returns. Failures come back as the error of the
 * connection or its context.
 */
#include "sonvex-audio/engine/pulse_admin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "sonvex-audio/engine/detail/pulse_query.hpp"

namespace sonvex_audio::engine::pulse_admin {

namespace {
using detail::QueryConnection;

// The name goes unquoted into a blank-separated argument string, so a blank or a quote would break
// it up: "mic rate=8000" would pass a second argument. The unsigned char parameter matters because
// isalnum() is undefined for negative values.
bool valid_sink_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

// The text ends up inside two layers of quotes, so either quote sign or a backslash would upset
// the parsing. Blanks are fine, and so is an empty text.
bool valid_description(std::string_view text) {
  return text.find_first_of("\"\\'") == std::string_view::npos;
}

void on_index(pa_context*, std::uint32_t index, void* userdata) {
  *static_cast<std::uint32_t*>(userdata) = index;
}

void on_success(pa_context*, int success, void* userdata) {
  *static_cast<int*>(userdata) = success;
}

// Gathers two lists that playback_streams() joins afterwards. streams and sink_of run in parallel:
// entry i of both belongs to the same stream.
struct StreamQuery {
  std::vector<PlaybackStream> streams;
  std::vector<std::uint32_t> sink_of;  // sink index per stream
  std::map<std::uint32_t, std::string> sinks;
  bool failed = false;
};

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* q = static_cast<StreamQuery*>(userdata);
  // PulseAudio calls a list callback once per entry with eol 0, then once more with a positive eol
  // at the end or a negative one on failure. The last call carries no entry.
  if (eol < 0) q->failed = true;
  if (eol != 0 || !info) return;
  const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // The info is valid only during the callback, so the strings are copied. The sink name stays
  // empty until the sinks are known; a stream without a process id gets an empty one.
  q->streams.push_back(PlaybackStream{info->index, "", pid ? pid : ""});
  q->sink_of.push_back(info->sink);
}

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  // The optional is filled whenever the callback runs, with empty text if there is no name, so an
  // unset one tells server_name() that it never ran.
  auto* name = static_cast<std::optional<std::string>*>(userdata);
  *name = info && info->server_name ? info->server_name : "";
}

struct SourceQuery {
  std::vector<Device> sources;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol != 0 || !info) return;
  // The source's unique name becomes the device id, and the readable description, if there is one,
  // its name.
  Device device{info->name ? info->name : "", std::nullopt};
  if (info->description) device.name = info->description;
  q->sources.push_back(std::move(device));
}

// Returns the index that unload_module() takes later. The module belongs to the server and stays
// loaded after this connection has closed.
std::expected<std::uint32_t, DeviceError> load_module(const char* module, const std::string& args) {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  // Starts out invalid, so a callback that never ran and a load the server refused, which reports
  // this same value, are both caught below.
  std::uint32_t index = PA_INVALID_INDEX;
  if (!(*q)->complete(
          pa_context_load_module((*q)->context(), module, args.c_str(), on_index, &index)) ||
      index == PA_INVALID_INDEX) {
    return std::unexpected(detail::context_error((*q)->context(), DeviceErrorCode::Failed));
  }
  return index;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<StreamQuery*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol != 0 || !info) return;
  q->sinks[info->index] = info->name ? info->name : "";
}
}  // namespace

std::expected<std::uint32_t, DeviceError> load_null_sink(const NullSinkSpec& spec) {
  if (!valid_sink_name(spec.sink_name) || !valid_description(spec.description)) {
    return std::unexpected(
        DeviceError{DeviceErrorCode::Failed, "invalid null sink name or description"});
  }
  // The property list sits in single quotes for the module argument parser and the
  // description in double quotes for the property list parser, so blanks survive.
  const std::string args =
      fmt::format("sink_name={} rate={} channels={} sink_properties='device.description=\"{}\"'",
                  spec.sink_name, spec.sample_rate_hz, spec.channels, spec.description);
  // For a sink "mic" described as "My Mic" at 48000 Hz stereo, the arguments read: sink_name=mic
  // rate=48000 channels=2 sink_properties='device.description="My Mic"'.
  return load_module("module-null-sink", args);
}

std::expected<std::uint32_t, DeviceError> load_remap_source(const RemapSourceSpec& spec) {
  // The master is an existing source's name and also goes in unquoted, so it has to pass the same
  // check.
  if (!valid_sink_name(spec.source_name) || !valid_sink_name(spec.master) ||
      !valid_description(spec.description)) {
    return std::unexpected(
        DeviceError{DeviceErrorCode::Failed, "invalid remap source name or description"});
  }
  // No rate or channel count is given, so the new source takes them from its master.
  const std::string args =
      fmt::format("source_name={} master={} source_properties='device.description=\"{}\"'",
                  spec.source_name, spec.master, spec.description);
  return load_module("module-remap-source", args);
}

std::expected<std::string, DeviceError> server_name() {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  std::optional<std::string> name;
  if (!(*q)->complete(pa_context_get_server_info((*q)->context(), on_server, &name)) || !name) {
    return std::unexpected(detail::context_error((*q)->context(), DeviceErrorCode::Failed));
  }
  return std::move(*name);
}

std::expected<std::vector<Device>, DeviceError> sources() {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  SourceQuery query;
  // Two separate failures: the request did not complete, or it did and the list ended with an
  // error.
  if (!(*q)->complete(pa_context_get_source_info_list((*q)->context(), on_source, &query)) ||
      query.failed) {
    return std::unexpected(detail::context_error((*q)->context(), DeviceErrorCode::Failed));
  }
  return std::move(query.sources);
}

std::expected<void, DeviceError> unload_module(std::uint32_t module_index) {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  // A completed request may still have been refused, so success is taken only from the value the
  // callback delivers.
  int ok = 0;
  if (!(*q)->complete(pa_context_unload_module((*q)->context(), module_index, on_success, &ok)) ||
      !ok) {
    return std::unexpected(detail::context_error((*q)->context(), DeviceErrorCode::Failed));
  }
  return {};
}

std::expected<std::vector<PlaybackStream>, DeviceError> playback_streams() {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  StreamQuery query;
  auto* ctx = (*q)->context();
  // Streams first, then sinks, both into the same query. The two lists are not one snapshot: a
  // sink can vanish in between.
  if (!(*q)->complete(pa_context_get_sink_input_info_list(ctx, on_sink_input, &query)) ||
      !(*q)->complete(pa_context_get_sink_info_list(ctx, on_sink, &query)) || query.failed) {
    return std::unexpected(detail::context_error(ctx, DeviceErrorCode::Failed));
  }
  for (std::size_t i = 0; i < query.streams.size(); ++i) {
    // A stream on sink 3 gets the name stored under key 3. If that sink is not listed, the stream
    // is still returned, with an empty sink name.
    if (auto it = query.sinks.find(query.sink_of[i]); it != query.sinks.end()) {
      query.streams[i].sink_name = it->second;
    }
  }
  // The member is not moved implicitly on return as a whole local would be, so std::move avoids
  // copying the list.
  return std::move(query.streams);
}

}  // namespace sonvex_audio::engine::pulse_admin

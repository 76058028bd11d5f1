/*
 * Loads a native plugin from its shared library and carries the host's calls into its exports.
 * Loading goes from the cheap checks on path and version to opening the library, then to the
 * plugin's own info record, its exports and last its init, which already receives a working host
 * table. After that, process, handle_event and handle_message pass through checked_call, which
 * turns result codes and exceptions into PluginError. release ends the plugin in a fixed order:
 * deinit, closing the library, dropping the context.
 */
#include "sonvex-plugin/native/native_plugin.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_plugin::native {
namespace {

PluginError load_failed(std::string text) {
  return PluginError::make(PluginErrorKind::LoadFailed, std::move(text));
}

// NUL-terminated copy; an embedded NUL would silently cut the text short.
std::expected<std::string, PluginError> c_text(std::string_view s) {
  // The position is counted from zero, so a NUL right after the first character is reported at 1.
  if (const auto nul = s.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        runtime_error(fmt::format("nul byte found in provided data at position: {}", nul)));
  }
  return std::string(s);
}

// A plugin written in C++ may let an exception out of an export. It stops there and
// counts as the export failing; it never unwinds into the host's callers.
template <class F>
auto call_plugin(std::string_view export_name, F&& call)
    -> std::expected<decltype(call()), PluginError> {
  try {
    return call();
  } catch (const std::exception& e) {
    return std::unexpected(runtime_error(fmt::format("{} threw: {}", export_name, e.what())));
  } catch (...) {
    return std::unexpected(runtime_error(fmt::format("{} threw an exception", export_name)));
  }
}

// The export's result code as an outcome, a throw included.
template <class F>
std::expected<void, PluginError> checked_call(std::string_view export_name, F&& call) {
  // Two kinds of failure meet here: a throw already comes back as an error and is passed on, while
  // a returned code still has to be judged by check_result.
  auto code = call_plugin(export_name, std::forward<F>(call));
  if (!code) return std::unexpected(std::move(code.error()));
  return check_result(*code, export_name);
}

// A missing symbol is no error but means the plugin does not offer that function. The null pointer
// is what the calling methods test later.
template <class Fn>
Fn optional_export(const DynamicLibrary& library, const char* name) {
  auto address = library.symbol(name);
  return address ? reinterpret_cast<Fn>(*address) : nullptr;
}

}  // namespace

// Codes become runtime errors that name the export, except for a permission failure, which gets
// its own kind so that callers can tell it apart without reading text.
std::expected<void, PluginError> check_result(svp_result_t code, std::string_view export_name) {
  switch (code) {
    case SVP_OK:
      return {};
    case SVP_ERR_NOT_IMPLEMENTED:
      return std::unexpected(runtime_error(fmt::format("{}: not implemented", export_name)));
    case SVP_ERR_INVALID_ARG:
      return std::unexpected(runtime_error(fmt::format("{}: invalid argument", export_name)));
    case SVP_ERR_RUNTIME:
      return std::unexpected(runtime_error(fmt::format("{}: plugin runtime error", export_name)));
    case SVP_ERR_BUFFER_TOO_SMALL:
      return std::unexpected(runtime_error(fmt::format("{}: buffer too small", export_name)));
    case SVP_ERR_PERMISSION:
      return std::unexpected(
          PluginError::make(PluginErrorKind::CapabilityNotGranted, std::string(export_name)));
    // The code comes from plugin code and may be any number; an unknown one is reported with its
    // value and counts as a failure.
    default:
      return std::unexpected(
          runtime_error(fmt::format("{}: plugin returned {}", export_name, code)));
  }
}

// The table is built from the member context_, so context_ must be initialized before table_; the
// declaration order in the class decides that, not this list. The table lives on the heap, so the
// pointer given to init stays the same for as long as table_ owns it.
NativePlugin::NativePlugin(PluginManifest manifest, DynamicLibrary library, Exports exports,
                           std::shared_ptr<NativeHostContext> context)
    : manifest_(std::move(manifest)),
      context_(std::move(context)),
      table_context_(context_),
      table_(std::make_unique<svp_host_api_t>(make_host_table(context_.get()))),
      library_(std::move(library)),
      exports_(exports) {}

// Wraps load_plugin's result with its runtime tag, for callers that handle plugins by runtime.
LoadResult NativePlugin::load(PluginManifest manifest, const std::filesystem::path& dir,
                              std::shared_ptr<HostApi> host) {
  auto plugin = load_plugin(std::move(manifest), dir, std::move(host));
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  return LoadedPlugin{PluginRuntime::Native, std::move(*plugin)};
}

// The order of the steps matters: nothing from the library runs until the path and the manifest's
// API version have passed. Up to the construction of the NativePlugin, an early return closes the
// library through its local owner, and no deinit is due because init has not run.
std::expected<std::unique_ptr<NativePlugin>, PluginError> load_plugin(
    PluginManifest manifest, const std::filesystem::path& dir, std::shared_ptr<HostApi> host) {
  // The library must lie inside the plugin's folder: no absolute entry, no "..".
  if (auto inside = resolve_plugin_path(dir, manifest.entry); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  const std::filesystem::path path = manifest::entry_artifact_name(manifest, dir);
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing. Such an error and a missing
  // file both end as ArtifactNotFound.
  if (const auto st = std::filesystem::status(path, ec); ec || !std::filesystem::exists(st)) {
    return std::unexpected(PluginError::make(
        PluginErrorKind::ArtifactNotFound,
        fmt::format("Entry artifact not found: {}. For cross-platform native plugins, ensure the "
                    "base name matches '{}' and the file has the correct platform suffix "
                    "(.so/.dylib/.dll) without 'lib' prefix.",
                    path.string(), manifest.entry)));
  }
  // Tested before opening, because opening a library already runs its initializers.
  if (manifest.api_version < 1 || manifest.api_version > manifest::kHostApiVersion) {
    return std::unexpected(
        PluginError::api_version_mismatch(manifest.api_version, manifest::kHostApiVersion));
  }

  auto library = DynamicLibrary::open(path);
  if (!library)
    return std::unexpected(load_failed(fmt::format("{}: {}", path.string(), library.error())));

  auto info_address = library->symbol("sonvex_plugin_info");
  if (!info_address) {
    return std::unexpected(
        load_failed(fmt::format("missing sonvex_plugin_info: {}", info_address.error())));
  }
  auto info_call = call_plugin(
      "sonvex_plugin_info", [&] { return reinterpret_cast<svp_plugin_info_fn>(*info_address)(); });
  // A throw from the info export is reported as LoadFailed, like the other faults of the library,
  // and not as the runtime error call_plugin made of it.
  if (!info_call) return std::unexpected(load_failed(info_call.error().text));
  const svp_plugin_info_t* info = *info_call;
  if (info == nullptr) return std::unexpected(load_failed("sonvex_plugin_info returned NULL"));
  // The ABI version must match exactly, since it stands for the layout shared with the plugin. The
  // API version below may be any from 1 up to the host's.
  if (info->abi_version != SVP_ABI_VERSION) {
    return std::unexpected(load_failed(fmt::format("ABI version mismatch: plugin {}, host {}",
                                                   info->abi_version, SVP_ABI_VERSION)));
  }
  if (info->api_version < 1 || info->api_version > manifest::kHostApiVersion) {
    return std::unexpected(
        PluginError::api_version_mismatch(info->api_version, manifest::kHostApiVersion));
  }
  // The id is optional: a plugin that leaves it NULL is accepted under its manifest id. A given
  // one must equal it after the UTF-8 repair.
  if (info->id != nullptr) {
    const std::string id = sonvex_protocol::repair_utf8(info->id);
    if (id != manifest.id) {
      return std::unexpected(validation_error(
          fmt::format("native id {} does not match manifest id {}", id, manifest.id)));
    }
  }

  NativePlugin::Exports exports;
  exports.process = optional_export<svp_plugin_process_fn>(*library, "sonvex_plugin_process");
  exports.process_node =
      optional_export<svp_plugin_process_node_fn>(*library, "sonvex_plugin_process_node");
  exports.handle_event =
      optional_export<svp_plugin_handle_event_fn>(*library, "sonvex_plugin_handle_event");
  exports.handle_message =
      optional_export<svp_plugin_handle_message_fn>(*library, "sonvex_plugin_handle_message");
  // Unlike the exports looked up above, init and deinit are required, so a missing one fails the
  // load with the loader's text.
  auto init = library->symbol("sonvex_plugin_init");
  if (!init) {
    return std::unexpected(
        load_failed(fmt::format("missing sonvex_plugin_init: {}", init.error())));
  }
  exports.init = reinterpret_cast<svp_plugin_init_fn>(*init);
  auto deinit = library->symbol("sonvex_plugin_deinit");
  if (!deinit) {
    return std::unexpected(
        load_failed(fmt::format("missing sonvex_plugin_deinit: {}", deinit.error())));
  }
  exports.deinit = reinterpret_cast<svp_plugin_deinit_fn>(*deinit);

  // The capabilities are copied here, before the next statement moves the manifest away. They come
  // from the manifest alone; the plugin's code has no say in them.
  auto context = std::make_shared<NativeHostContext>(
      NativeHostContext{manifest.capabilities, std::move(host)});
  // Moving the library empties the local one, so its destructor closes nothing and the export
  // addresses stay valid.
  std::unique_ptr<NativePlugin> plugin(
      new NativePlugin(std::move(manifest), std::move(*library), exports, std::move(context)));
  // Runs after construction because init may call back through the table at once, which needs the
  // context in place.
  if (auto ok = checked_call("sonvex_plugin_init",
                             [&] { return plugin->exports_.init(plugin->table_.get()); });
      !ok) {
    // deinit is called even though init failed, so a plugin's deinit has to cope with a partly
    // finished init.
    plugin->release();
    return std::unexpected(std::move(ok.error()));
  }
  return plugin;
}

// Lets the plugin change the frame's samples in place and returns whether it asked for bypass.
// After an error the samples are as the export left them.
std::expected<bool, PluginError> NativePlugin::process(ProcessFrame& frame) {
  std::uint32_t bypass = 0;
  float* data = frame.samples.data();
  const auto samples = static_cast<std::uint32_t>(frame.samples.size());
  std::expected<void, PluginError> done;
  // The node export is used when the plugin has it and the frame carries an index. With an index
  // but no such export, the plain process is called and the index is dropped.
  if (exports_.process_node != nullptr && frame.node_index) {
    done = checked_call("sonvex_plugin_process_node", [&] {
      return exports_.process_node(data, samples, frame.channels, frame.queued_ms,
                                   *frame.node_index, &bypass);
    });
  } else if (exports_.process != nullptr) {
    done = checked_call("sonvex_plugin_process", [&] {
      return exports_.process(data, samples, frame.channels, frame.queued_ms, &bypass);
    });
  } else {
    // With no fitting export there is nothing to run, so the frame counts as bypassed, not as
    // failed.
    return true;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  // bypass began at 0, so a plugin that does not write it is taken to have processed the frame.
  return bypass != 0;
}

std::expected<void, PluginError> NativePlugin::handle_event(const HostEvent& event) {
  // Not listening for events is a success, and the event is not serialized for nothing.
  if (exports_.handle_event == nullptr) return {};
  std::string json;
  try {
    serialize(event, json);
  } catch (const std::exception& e) {
    return std::unexpected(runtime_error(e.what()));
  }
  // A local copy gives the export a NUL-terminated name that lives through the call.
  const std::string type(name(event));
  return checked_call("sonvex_plugin_handle_event",
                      [&] { return exports_.handle_event(type.c_str(), json.c_str()); });
}

std::expected<void, PluginError> NativePlugin::handle_message(
    std::string_view source, std::string_view topic, std::span<const std::uint8_t> payload) {
  if (exports_.handle_message == nullptr) return {};
  // Both strings are checked before the export runs, so a NUL in either one means the plugin sees
  // nothing of the message. The payload may hold any bytes, because it travels with its length.
  auto c_source = c_text(source);
  if (!c_source) return std::unexpected(std::move(c_source.error()));
  auto c_topic = c_text(topic);
  if (!c_topic) return std::unexpected(std::move(c_topic.error()));
  return checked_call("sonvex_plugin_handle_message", [&] {
    return exports_.handle_message(c_source->c_str(), c_topic->c_str(), payload.data(),
                                   static_cast<std::uint32_t>(payload.size()));
  });
}

void NativePlugin::release() noexcept {
  if (released_) return;
  // Set before deinit runs, so a later or nested call returns at once and deinit is not called
  // twice.
  released_ = true;
  try {
    // Comes first because the code has to be still loaded and the host table still usable for the
    // plugin's cleanup.
    exports_.deinit();
  } catch (...) {
    // Nothing to report to: the plugin goes either way.
  }
  table_context_.reset();
  // Closed before context_ is dropped: unloading can run the library's own destructors, and the
  // context behind the table's ctx is still alive for them.
  library_.close();
  context_.reset();
}

}  // namespace sonvex_plugin::native

/*
 * Turns the bytes of a WebAssembly module into a plugin and carries host operations over to the
 * guest. Loading checks the API version, builds the engine instance and resolves the exports;
 * from_entry reads the module from the plugin's folder first. An operation that reaches the guest
 * refills the fuel, fills the shared args_, calls an export and reads its status from results_, so
 * one budget covers the alloc, export and dealloc calls together. Data crosses by copying into a
 * block from the guest's alloc after a bounds check: process keeps its block for later calls,
 * while events and messages hand theirs back.
 */
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_records.hpp"

namespace sonvex_plugin::wasm {

using engine::FuncType;
using engine::Value;
using engine::ValueType;

namespace {

constexpr ValueType I32 = ValueType::I32;
constexpr ValueType F64 = ValueType::F64;
constexpr const char* kOutOfBounds = "out of bounds memory access";
constexpr const char* kFrameOutside = "frame buffer outside plugin memory";

PluginError load_failed(std::string text) {
  return PluginError::make(PluginErrorKind::LoadFailed, std::move(text));
}

// Gives a std::unexpected, so that operations with different value types can all return it
// directly.
std::unexpected<PluginError> runtime(std::string text) {
  return std::unexpected(runtime_error(std::move(text)));
}

std::unexpected<PluginError> status_failure(std::string_view name, std::int32_t status) {
  return runtime(fmt::format("{}: plugin returned {}", name, status));
}

// Reads at most `most` + 1 bytes: a longer file is refused by the engine's size
// limit without being held whole.
std::expected<std::vector<std::uint8_t>, PluginError> read_file(const std::filesystem::path& path,
                                                                std::size_t most) {
  // The `e` in the mode (a glibc extension) closes the descriptor on exec, so child processes do
  // not inherit it.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    return std::unexpected(
        PluginError::make(PluginErrorKind::ArtifactNotFound,
                          fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  std::size_t n = 0;
  // The size is tested before each read, so reading stops with the first chunk that takes the
  // total past `most`; from_entry recognises the excess by the size.
  while (bytes.size() <= most && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(f);
  if (failed) {
    return std::unexpected(
        PluginError::make(PluginErrorKind::ArtifactNotFound,
                          fmt::format("{}: {}", path.string(), std::strerror(error))));
  }
  return bytes;
}

}  // namespace

WasmResult instantiate(PluginManifest manifest, std::span<const std::uint8_t> bytes,
                       std::shared_ptr<HostApi> host, const engine::LoadOptions& options) {
  // Comes before the bytes are looked at: a plugin asking for version 3 of a host at version 2
  // gets the version message even if its module could not be parsed.
  if (manifest.api_version < 1 || manifest.api_version > manifest::kHostApiVersion) {
    return std::unexpected(
        PluginError::api_version_mismatch(manifest.api_version, manifest::kHostApiVersion));
  }
  // Shared by the host functions and the plugin object. The capabilities are copied here because
  // the manifest is moved away at the end.
  auto ctx = std::make_shared<WasmHostCtx>();
  ctx->capabilities = manifest.capabilities;
  ctx->host = std::move(host);

  engine::LoadFailure failure;
  auto instance =
      engine::Instance::load(bytes.data(), bytes.size(), host_functions(ctx), options, &failure);
  if (!instance) {
    const char* stage =
        failure.stage == engine::LoadFailure::Stage::Parse ? "module parse" : "instantiate";
    return std::unexpected(load_failed(fmt::format("{}: {}", stage, failure.text)));
  }
  // Frames, events and payloads all pass through this memory, so a module without it is refused
  // before its functions are looked up.
  if (!instance->has_memory("memory")) {
    return std::unexpected(load_failed("module must export linear memory"));
  }
  WasmPlugin::Exports exports;
  std::string why;
  auto alloc = instance->find_func("alloc", FuncType{{I32}, {I32}}, &why);
  if (!alloc) return std::unexpected(load_failed(fmt::format("missing alloc export: {}", why)));
  exports.alloc = *alloc;
  auto dealloc = instance->find_func("dealloc", FuncType{{I32, I32}, {}}, &why);
  if (!dealloc) {
    return std::unexpected(load_failed(fmt::format("missing dealloc export: {}", why)));
  }
  exports.dealloc = *dealloc;
  // An optional export of another type would leave the plugin a silent no-op:
  // the load names every one of them instead.
  std::string mistyped;
  // Has three outcomes: a matching export gives its index, an absent one gives nullopt without
  // complaint, and one of another kind or type also gives nullopt but is added to `mistyped`. The
  // load fails only after all five look-ups, so one message lists every mismatch, parted by "; ".
  auto optional = [&](const char* name, const FuncType& type) -> std::optional<std::uint32_t> {
    auto found = instance->find_func(name, type, nullptr);
    if (found) return found;
    if (auto what = instance->describe_export(name)) {
      if (!mistyped.empty()) mistyped += "; ";
      mistyped += fmt::format("export `{}` is {}, the host calls it as {}", name, *what,
                              engine::type_text(type));
    }
    return std::nullopt;
  };
  exports.init = optional("init", FuncType{{}, {I32}});
  exports.deinit = optional("deinit", FuncType{{}, {}});
  exports.process = optional("process", FuncType{{I32, I32, I32, F64}, {I32}});
  exports.handle_event = optional("handle_event", FuncType{{I32}, {I32}});
  exports.handle_message = optional("handle_message", FuncType{{I32, I32}, {I32}});
  if (!mistyped.empty()) return std::unexpected(load_failed(std::move(mistyped)));
  // The constructor is private and open to this friend function, which std::make_unique is not;
  // hence the plain new.
  return std::unique_ptr<WasmPlugin>(
      new WasmPlugin(std::move(manifest), std::move(ctx), std::move(instance), exports));
}

WasmPlugin::WasmPlugin(PluginManifest manifest, std::shared_ptr<WasmHostCtx> ctx,
                       std::unique_ptr<engine::Instance> instance, Exports exports)
    : manifest_(std::move(manifest)),
      ctx_(std::move(ctx)),
      instance_(std::move(instance)),
      exports_(exports) {
  // Sized for the widest export, process with four arguments, and for a single result, so filling
  // args_ does not allocate on each call.
  args_.reserve(4);
  results_.reserve(1);
}

LoadResult WasmPlugin::load(PluginManifest manifest, const std::filesystem::path& dir,
                            std::shared_ptr<HostApi> host) {
  auto plugin = from_entry(std::move(manifest), dir, std::move(host));
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  return LoadedPlugin{PluginRuntime::Wasm, std::move(*plugin)};
}

WasmResult WasmPlugin::from_entry(PluginManifest manifest, const std::filesystem::path& dir,
                                  std::shared_ptr<HostApi> host) {
  // The module must lie inside the plugin's folder: no absolute entry, no "..".
  auto path = resolve_plugin_path(dir, manifest.entry);
  if (!path) return std::unexpected(std::move(path.error()));
  const engine::ModuleLimits limits;
  auto bytes = read_file(*path, limits.module_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The read stopped early, so the message takes the full size from the file system and falls back
  // to the bytes read if that query fails.
  if (bytes->size() > limits.module_bytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    return std::unexpected(load_failed(
        fmt::format("module parse: {}",
                    engine::limit_text(fmt::format("module of {} bytes", ec ? bytes->size() : size),
                                       limits.module_bytes))));
  }
  return instantiate(std::move(manifest), *bytes, std::move(host));
}

bool WasmPlugin::call(std::uint32_t func, std::string* error) {
  return instance_->call(func, args_, results_, error);
}

// Spends the running operation's fuel and grants none itself. The address is whatever the guest
// returned, so callers must test it with inside() before copying.
std::expected<std::int32_t, std::string> WasmPlugin::alloc(std::int32_t size) {
  args_.assign(1, Value::of_i32(size));
  if (!call(exports_.alloc, &text_)) return std::unexpected(text_);
  return status();
}

std::expected<void, std::string> WasmPlugin::dealloc(std::int32_t address, std::int32_t size) {
  args_.clear();
  args_.push_back(Value::of_i32(address));
  args_.push_back(Value::of_i32(size));
  if (!call(exports_.dealloc, &text_)) return std::unexpected(text_);
  return {};
}

// Compares against the room left instead of adding, so a large size cannot wrap around. With 65536
// bytes of memory, address 65530 leaves 6, and a size of 64 is refused. A negative i32 is refused
// first, which rules out guest addresses from 2 GiB up.
bool WasmPlugin::inside(std::int32_t address, std::size_t size) const {
  if (address < 0) return false;
  const auto memory = instance_->memory();
  const auto at = static_cast<std::size_t>(address);
  return at <= memory.size && size <= memory.size - at;
}

std::expected<void, PluginError> WasmPlugin::init(HostApi&) {
  // Granted before the export check, so fuel_left() shows a full budget even when the plugin has
  // no init.
  grant_fuel();
  if (!exports_.init) return {};
  args_.clear();
  if (!call(*exports_.init, &text_)) return runtime(fmt::format("init: {}", text_));
  if (status() != 0) return status_failure("init", status());
  return {};
}

void WasmPlugin::deinit() {
  // Returns before the grant, so without a deinit export the fuel figures of the previous
  // operation stay. A trap in the guest is dropped, as there is no result to carry it.
  if (!exports_.deinit) return;
  grant_fuel();
  args_.clear();
  (void)call(*exports_.deinit, &text_);
}

// True means bypass, with the host's samples untouched; false means they were replaced by the
// guest's output. A missing export or an empty block is a bypass without any guest call.
std::expected<bool, PluginError> WasmPlugin::process(ProcessFrame& frame) {
  grant_fuel();
  if (!exports_.process || frame.samples.empty()) return true;
  const std::size_t need = frame.samples.size() * sizeof(float);
  // Sizes go to the guest as i32, so the byte count must fit before the cast below.
  if (need > static_cast<std::size_t>(INT32_MAX)) return runtime(kFrameOutside);
  const auto needed = static_cast<std::int32_t>(need);
  // The block is replaced only when too small: after 480 samples (1920 bytes), a block of 960
  // needs 3840, so the old one goes back with its capacity of 1920. std::exchange clears frame_
  // first, so if alloc then fails no freed address is kept and the next call starts afresh.
  if (!frame_ || frame_->capacity < needed) {
    if (auto old = std::exchange(frame_, std::nullopt)) (void)dealloc(old->address, old->capacity);
    auto address = alloc(needed);
    if (!address) return runtime(fmt::format("alloc bytes: {}", address.error()));
    frame_ = FrameBuffer{*address, needed};
  }
  const std::int32_t address = frame_->address;
  if (!inside(address, need)) return runtime(kFrameOutside);
  // The memory pointer is fetched at each use and not held, because alloc or the export may grow
  // the memory and move it.
  std::memcpy(instance_->memory().data + address, frame.samples.data(), need);

  args_.clear();
  args_.push_back(Value::of_i32(address));
  // Counts floats, not bytes or frames: a block of 960 samples passes 960, though it fills 3840
  // bytes.
  args_.push_back(Value::of_i32(static_cast<std::int32_t>(frame.samples.size())));
  args_.push_back(Value::of_i32(static_cast<std::int32_t>(frame.channels)));
  args_.push_back(Value::of_f64(frame.queued_ms));
  if (!call(*exports_.process, &text_)) return runtime(fmt::format("process: {}", text_));
  const std::int32_t result = status();
  // Leaves before the copy back, so whatever the guest wrote into its buffer is ignored on a
  // bypass.
  if (result == 1) return true;
  if (result != 0) return status_failure("process", result);
  // The guest may have grown (and so moved) its memory.
  if (!inside(address, need)) return runtime(kFrameOutside);
  std::memcpy(frame.samples.data(), instance_->memory().data + address, need);
  return false;
}

// The guest gets the event as JSON through a single pointer with no length, so a NUL byte marks
// the end. Alloc and dealloc must therefore both be given n + 1.
std::expected<void, PluginError> WasmPlugin::handle_event(const HostEvent& event) {
  grant_fuel();
  if (!exports_.handle_event) return {};
  std::string json;
  serialize(event, json);
  const auto n = json.size();
  auto address = alloc(static_cast<std::int32_t>(n + 1));
  if (!address) return runtime(fmt::format("alloc: {}", address.error()));
  if (!inside(*address, n)) return runtime(fmt::format("write string: {}", kOutOfBounds));
  std::memcpy(instance_->memory().data + *address, json.data(), n);
  // Tested apart from the text so that the error tells which write failed: a block with room for
  // exactly n bytes passes the first check and fails here.
  if (!inside(*address, n + 1)) return runtime(fmt::format("write NUL: {}", kOutOfBounds));
  instance_->memory().data[*address + n] = 0;

  args_.assign(1, Value::of_i32(*address));
  if (!call(*exports_.handle_event, &text_)) return runtime(fmt::format("handle_event: {}", text_));
  // Read before dealloc, whose call reuses results_. The block is handed back even when the status
  // is not 0, and a failing dealloc is reported ahead of that status.
  const std::int32_t result = status();
  if (auto freed = dealloc(*address, static_cast<std::int32_t>(n + 1)); !freed) {
    return runtime(freed.error());
  }
  if (result != 0) return status_failure("handle_event", result);
  return {};
}

// The guest sees only the payload, as an address and a length; source and topic are not passed on.
// An empty payload still goes through alloc(0), the export and dealloc(address, 0).
std::expected<void, PluginError> WasmPlugin::handle_message(std::string_view, std::string_view,
                                                            std::span<const std::uint8_t> payload) {
  grant_fuel();
  if (!exports_.handle_message) return {};
  const auto n = static_cast<std::int32_t>(payload.size());
  auto address = alloc(n);
  if (!address) return runtime(fmt::format("alloc bytes: {}", address.error()));
  if (!inside(*address, payload.size())) {
    return runtime(fmt::format("write bytes: {}", kOutOfBounds));
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) {
    std::memcpy(instance_->memory().data + *address, payload.data(), payload.size());
  }
  args_.clear();
  args_.push_back(Value::of_i32(*address));
  args_.push_back(Value::of_i32(n));
  if (!call(*exports_.handle_message, &text_)) {
    return runtime(fmt::format("handle_message: {}", text_));
  }
  // Kept now, since the dealloc call below replaces results_.
  const std::int32_t result = status();
  if (auto freed = dealloc(*address, n); !freed) return runtime(freed.error());
  if (result != 0) return status_failure("handle_message", result);
  return {};
}

}  // namespace sonvex_plugin::wasm

#pragma once
// A plugin's load and init, and its release, on threads of their own with a
// deadline: native code that hangs there must not keep the program from serving or
// from ending. A start past its deadline is reported as failed and its thread is left
// to end by itself (whatever it loaded is released there if it ever returns); a
// release past its deadline is logged and left the same way.
//
// Thread: any. Owns: nothing once it returns; the threads hold what they work on.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/plugin_error.hpp"
#include "sonvex-plugin/plugin_instance.hpp"

namespace sonvex_core::plugins {

inline constexpr std::chrono::seconds kPluginStartDeadline{10};
inline constexpr std::chrono::seconds kPluginReleaseDeadline{3};

// Loads the plugin and runs its init. Past the deadline: Runtime "did not finish
// starting within {n} s".
[[nodiscard]] std::expected<std::unique_ptr<sonvex_plugin::PluginInstance>,
                            sonvex_plugin::PluginError>
start_instance(sonvex_plugin::PluginManifest manifest, const std::filesystem::path& dir,
               std::shared_ptr<sonvex_plugin::HostApi> api,
               std::chrono::milliseconds deadline = kPluginStartDeadline);

// Runs each instance's deinit and drops it, in order, waiting up to the deadline for
// all of them; the ids name the ones still running in the warning.
void release_instances(std::vector<std::pair<std::string, sonvex_plugin::SharedInstance>> instances,
                       std::chrono::milliseconds deadline = kPluginReleaseDeadline);

}  // namespace sonvex_core::plugins

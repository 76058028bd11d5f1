#pragma once
// What one plugin may hand to the host and start there. A plugin is a stranger's
// code inside the program that carries the user's voice, so every host function
// bounds its input and what it keeps running; the texts of the refusals name the
// limit. The README's plugin section lists the same values for plugin authors.
#include <cstddef>
#include <cstdint>

namespace sonvex_plugin::limits {

// Nesting of a JSON value a plugin stores (set_config) or sends (emit_event). The
// state file's reader keeps 127 levels and a value sits three levels down in it.
inline constexpr std::size_t kMaxJsonDepth = 64;
// A configuration key, an event topic.
inline constexpr std::size_t kMaxKeyBytes = 256;
// One configuration value, one event payload, one message payload.
inline constexpr std::size_t kMaxValueBytes = 256 * 1024;
// All configuration values of one plugin together, as compact JSON.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
// One log line's message; longer ones are cut and end with "…".
inline constexpr std::size_t kMaxLogLineBytes = 4096;
// Log lines per plugin instance and second; the rest are counted and dropped.
inline constexpr std::size_t kMaxLogLinesPerSecond = 100;
// The log lines kept in memory for one plugin, in bytes (besides the line count).
inline constexpr std::size_t kMaxLogBytes = 1024 * 1024;
// A file read or written through fs_read and fs_write.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
// Everything in the plugin's folder together, after an fs_write; each file and folder
// counts at least kFolderEntryBytes, so a swarm of empty files is bounded too.
inline constexpr std::uint64_t kMaxPluginFolderBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kFolderEntryBytes = 4096;
// Timers and intervals of one plugin instance that have not yet fired or been cleared.
inline constexpr std::size_t kMaxTimers = 64;
// Delays beyond this are taken as this (about 24.8 days).
inline constexpr std::uint64_t kMaxTimerDelayMs = 2'147'483'647;
// The shortest interval period; shorter ones are taken as this.
inline constexpr std::uint64_t kMinIntervalMs = 10;
// HTTP requests of one plugin instance whose reply has not yet been published.
inline constexpr std::size_t kMaxHttpInFlight = 8;
// A response body; a longer one ends the request with a failure reply.
inline constexpr std::size_t kMaxHttpBodyBytes = 4 * 1024 * 1024;
// Method, URL, headers text and request body of one HTTP request together.
inline constexpr std::size_t kMaxHttpRequestBytes = 1024 * 1024;
// Panels of one plugin that hold an icon set by the plugin.
inline constexpr std::size_t kMaxPanelIcons = 64;
// Any other text argument (notification texts, URLs, panel ids, hotkeys, timer tags,
// clipboard text).
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

}  // namespace sonvex_plugin::limits

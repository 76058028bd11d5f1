#pragma once
// The texts of the three project templates that `plugin create` writes: a
// WebAssembly plugin in Rust, one in the WebAssembly text format and a native
// library in Rust. UTF-8 with line feeds; the guide texts are in Chinese.
#include <string_view>

namespace sonvex_cli::commands::templates {

// The ids, names and kind that `create` replaces in the manifests.
inline constexpr std::string_view kWasmId = "dev.sonvex.example.myplugin";
inline constexpr std::string_view kWasmName = "My Plugin";
inline constexpr std::string_view kNativeId = "dev.sonvex.example.mynative";
inline constexpr std::string_view kNativeName = "My Native Plugin";
inline constexpr std::string_view kNativeEntryMember = R"("entry": "mynative")";
inline constexpr std::string_view kKindValue = R"("utility")";
inline constexpr std::string_view kCapabilitiesValue = R"(["config.read", "config.write"])";
inline constexpr std::string_view kConfigMember = R"("config": {})";

extern const std::string_view kWasmManifest;
extern const std::string_view kNativeManifest;

extern const std::string_view kRustReadme;
extern const std::string_view kRustCargoToml;
extern const std::string_view kRustLib;
extern const std::string_view kRustCargoConfig;

extern const std::string_view kWatReadme;
extern const std::string_view kMainWat;

// Both WebAssembly templates' panel page, which speaks the desktop's panel bridge
// (also written for a native plugin of kind ui).
extern const std::string_view kPanelHtml;

extern const std::string_view kNativeReadme;
extern const std::string_view kNativeCargoToml;
extern const std::string_view kNativeLib;

}  // namespace sonvex_cli::commands::templates

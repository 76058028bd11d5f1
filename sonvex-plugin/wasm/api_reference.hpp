#pragma once
// The plugin authors' reference of the WebAssembly interface, as Markdown: the
// exports the host calls and the imports of the module "sonvex", written from the
// import table itself so that the text cannot drift from what the host links.
// docs/plugins/api-reference.md is this text (`plugin-host api-reference`).
#include <string>

namespace sonvex_plugin::wasm {

[[nodiscard]] std::string api_reference_markdown();

}  // namespace sonvex_plugin::wasm

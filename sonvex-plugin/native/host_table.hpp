#pragma once
// The host table a native plugin calls back through, and the context behind its
// ctx slot. Each callback checks its pointers and the plugin's capability, calls
// the HostApi operation and answers with a result code; nothing unwinds into the
// plugin. The callbacks take no lock: the context never changes after loading and
// the HostApi is safe for calls from several threads.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/include/sonvex_plugin_abi.h"

namespace sonvex_plugin::native {

static_assert(sizeof(svp_plugin_info_t) == 24);
static_assert(sizeof(svp_host_api_t) == 32 * sizeof(void*) && sizeof(svp_host_api_t) == 256);
static_assert(offsetof(svp_host_api_t, ctx) == 56);

struct NativeHostContext {
  std::vector<std::string> capabilities;  // the manifest's, in its order
  std::shared_ptr<HostApi> host;

  // Byte-for-byte equality with one entry; no case folding.
  [[nodiscard]] bool grants(std::string_view capability) const;
};

// Every slot filled; ctx points at `context`, which must outlive the plugin's use.
[[nodiscard]] svp_host_api_t make_host_table(NativeHostContext* context);

}  // namespace sonvex_plugin::native

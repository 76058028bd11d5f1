/*
 * Builds the JSON object key by key; ordered_json keeps insertion order, so the order of the
 * assignments is the output order.
 */
#include "sonvex-core/platform/driver_install_result.hpp"

namespace sonvex_core::platform {

nlohmann::ordered_json to_json(const DriverInstallResult& result) {
  nlohmann::ordered_json json;
  json["success"] = result.success;
  json["error_type"] = result.error_type ? nlohmann::ordered_json(*result.error_type) : nullptr;
  json["message"] = result.message;
  return json;
}

}  // namespace sonvex_core::platform

#pragma once
// The platform of the phone that connected, with its text form.
#include <string_view>

namespace sonvex_core::session {

// The phone's platform, in the order of its text forms.
enum class ClientPlatform { Android, Ios, Unknown };

// "android", "ios" or "unknown".
[[nodiscard]] constexpr std::string_view client_platform_name(ClientPlatform platform) noexcept {
  switch (platform) {
    case ClientPlatform::Android:
      return "android";
    case ClientPlatform::Ios:
      return "ios";
    case ClientPlatform::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace sonvex_core::session

#pragma once
// The virtual cable: VB-Audio's VB-CABLE driver on Windows, the sound server's own
// device on Linux (see virtual_sink.hpp). Detection, and the installation the
// desktop program offers.
//
// The driver-pack installation (download, checks, extraction, elevated setup, wait
// for the device) runs over a Host of small interfaces, so it is the same code
// wherever it runs and tests drive it with fakes. This platform installs the
// sound-server device instead: install() and is_installed() without a Host.
//
// Thread: any. One cable installation runs at a time in the process.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/platform/driver_install_result.hpp"
#include "sonvex-core/platform/powershell.hpp"
#include "sonvex-core/platform/registry.hpp"

namespace sonvex_core::platform::vbcable {

inline constexpr std::string_view kDefaultPackUrl =
    "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack45.zip";
inline constexpr std::string_view kPackFile = "vbcable_pack.zip";
inline constexpr std::string_view kExtractDir = "VBCABLE_Driver_Pack45";
inline constexpr std::string_view kSetupProgram = "VBCABLE_Setup_x64.exe";
inline constexpr std::size_t kMaxPackBytes = 64u << 20;
inline constexpr std::size_t kMaxExtractedBytes = 256u << 20;
inline constexpr std::chrono::seconds kSetupTimeout{300};

// Receives each step's progress text, on the installing thread.
using InstallProgress = std::function<void(std::string)>;

// True for "cable input", "cable output", "vb-audio", or "cable" with "virtual"
// or "audio", in any letter case.
[[nodiscard]] bool is_cable_device_name(std::string_view name);

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Thread: any.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // GETs url over verified HTTPS, reading at most max_bytes of body; the error is
  // the transport's text.
  [[nodiscard]] virtual std::expected<HttpResponse, std::string> get(const std::string& url,
                                                                     std::size_t max_bytes) = 0;
};

// Thread: any.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // Whether the program carries a valid code signature of its vendor.
  [[nodiscard]] virtual std::expected<void, std::string> verify(
      const std::filesystem::path& program) = 0;
};

// Refuses every program here: nothing downloaded is ever run on this platform.
[[nodiscard]] SignatureVerifier& system_signature_verifier();

struct Host {
  std::function<std::vector<std::string>()> output_device_names;
  std::function<std::vector<std::string>()> input_device_names;
  const Registry* registry = nullptr;
  std::function<bool(const std::string&)> file_exists;  // the driver's files
  PowerShell* powershell = nullptr;
  Downloader* downloader = nullptr;
  SignatureVerifier* verifier = nullptr;
  std::string pack_url{kDefaultPackUrl};
  std::filesystem::path temp_root;  // the system's temporary folder
  std::function<void(std::chrono::seconds)> sleep;
};

// Output devices, input devices, the driver's registry keys, then its files.
[[nodiscard]] bool is_installed(const Host& host);

// Reports "Configuring devices..." and lists the cable's endpoints; never fails.
void configure_devices(const Host& host, const InstallProgress& progress);

// Extracts every entry of the ZIP file below target. Errors "open zip: {}",
// "read zip: {}", "extract zip: {}"; an entry that would leave target (absolute,
// with a drive, or with a ".." step) refuses the whole archive before anything is
// written, as does a total beyond kMaxExtractedBytes.
[[nodiscard]] std::expected<void, std::string> extract_pack(const std::filesystem::path& zip_file,
                                                            const std::filesystem::path& target);

// The driver-pack installation. Its working folder is made for the run below
// temp_root and removed at the end; the setup program must pass the verifier, and
// runs at most kSetupTimeout.
[[nodiscard]] DriverInstallResult install(const Host& host, const InstallProgress& progress);

// This platform's cable: on Linux the sound server's Sonvex device.
[[nodiscard]] bool is_installed();
[[nodiscard]] DriverInstallResult install(const InstallProgress& progress);

}  // namespace sonvex_core::platform::vbcable

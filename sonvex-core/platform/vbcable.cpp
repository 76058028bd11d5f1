/*
 * Detects the virtual cable and installs it, either from a downloaded driver pack through a Host
 * or through virtual_sink. Both install overloads pass through guarded and share its process-wide
 * flag, so they exclude each other as well as themselves. The Host path looks for an existing
 * cable first, then downloads, extracts, verifies, runs the elevated setup and polls until the
 * cable shows. That order matters: names and sizes in the archive are checked before an entry is
 * written, and the verifier must accept the setup program before PowerShell starts it.
 */
#include "sonvex-core/platform/vbcable.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "sonvex-core/platform/private_dir.hpp"
#include "sonvex-core/platform/utf8.hpp"
#include "sonvex-core/platform/virtual_sink.hpp"

namespace sonvex_core::platform::vbcable {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> installing{false};

// Lowers the flag on every way out of guarded, an exception from the steps included. Only the call
// that raised the flag may own one.
struct InstallingFlag {
  ~InstallingFlag() { installing.store(false); }
};

constexpr std::string_view kRegistryKeys[] = {
    "SYSTEM\\CurrentControlSet\\Services\\VBCABLE",
    "SYSTEM\\CurrentControlSet\\Services\\VBCABLEA",
    "SYSTEM\\CurrentControlSet\\Services\\VBCABLEB",
    "SYSTEM\\CurrentControlSet\\Services\\VB-Cable",
    "SOFTWARE\\VB-Audio\\Cable",
    "SOFTWARE\\VB-Audio\\VB-Cable",
    "SOFTWARE\\WOW6432Node\\VB-Audio\\Cable",
    "SOFTWARE\\WOW6432Node\\VB-Audio\\VB-Cable",
};
constexpr std::string_view kDriverFiles[] = {
    "C:\\Program Files\\VB\\CABLE\\vbcable_control_panel.exe",
    "C:\\Program Files (x86)\\VB\\CABLE\\vbcable_control_panel.exe",
    "C:\\Windows\\System32\\drivers\\vbcable.sys",
    "C:\\Windows\\System32\\drivers\\vbcable_win7_x64.sys",
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Refuses the other installation, runs steps, reports the end.
template <class Steps>
DriverInstallResult guarded(const InstallProgress& progress, Steps&& steps) {
  // exchange raises the flag and reads its former value in one step, so of two simultaneous calls
  // exactly one sees false. The refused call returns before an InstallingFlag exists and so can't
  // lower the flag of the running one.
  if (installing.exchange(true)) {
    return {false, std::string(kInstallAlreadyInstalling), "Installation already in progress"};
  }
  InstallingFlag flag;
  DriverInstallResult result = steps();
  // A failed result must carry an error_type, since it is dereferenced here. The flag is still up
  // during this call, so an install started from the callback is refused.
  progress(result.success ? std::string("Installation complete")
                          : fmt::format("Failed: {}", *result.error_type));
  return result;
}

class RefusingVerifier final : public SignatureVerifier {
 public:
  std::expected<void, std::string> verify(const fs::path&) override {
    return std::unexpected("code signatures cannot be checked on this platform");
  }
};

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Whether an entry name stays below the extraction folder on every platform.
bool stays_inside(std::string name) {
  // Backslashes count as separators on Linux too, so ..\x is judged as ../x.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // Walks the name step by step: a/../../x yields "a" and then "..", which refuses it. At the last
  // step find gives npos, min cuts it to the length, and start = length + 1 ends the loop. The
  // empty step after a trailing slash, as in docs/, is allowed. A ".." is refused even where the
  // path would end up inside, as in a/../b.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view step(name.data() + start, end - start);
    if (step == ".." || contains(step, ":")) return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index,
                                             const fs::path& path) {
  std::unique_ptr<zip_file_t, ZipFileDeleter> in(zip_fopen_index(archive, index, 0));
  if (!in) return std::unexpected(zip_strerror(archive));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("{}: cannot create", path.string()));
  char buf[65536];
  while (true) {
    const zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(zip_file_strerror(in.get()));
    if (n == 0) break;
    out.write(buf, n);
  }
  // Closing flushes the buffer, so a full disk that shows only then is caught by the test below.
  out.close();
  if (!out) return std::unexpected(fmt::format("{}: write failed", path.string()));
  return {};
}

DriverInstallResult download_failed(std::string message) {
  return {false, std::string(kInstallDownloadFailed), std::move(message)};
}

DriverInstallResult install_pack(const Host& host, const InstallProgress& progress) {
  auto dir = make_private_dir(host.temp_root, "sonvex_vbcable");
  if (!dir) return download_failed(fmt::format("create temp dir: {}", dir.error()));
  const RemoveDirOnExit remove{*dir};

  progress("Downloading installer...");
  auto response = host.downloader->get(host.pack_url, kMaxPackBytes);
  if (!response) return download_failed(fmt::format("download failed: {}", response.error()));
  if (response->status < 200 || response->status > 299) {
    return download_failed(fmt::format("download failed: HTTP {}", response->status));
  }
  if (response->body.size() > kMaxPackBytes) {
    return download_failed(fmt::format("read response: larger than {} bytes", kMaxPackBytes));
  }
  const fs::path zip_file = *dir / kPackFile;
  {
    std::ofstream out(zip_file, std::ios::binary);
    out << response->body;
    out.close();
    if (!out) return download_failed("write zip: cannot write " + zip_file.string());
  }

  progress("Extracting installer...");
  const fs::path extract_dir = *dir / kExtractDir;
  std::error_code ec;
  fs::create_directory(extract_dir, ec);
  if (ec) return download_failed(fmt::format("create extract dir: {}", ec.message()));
  if (auto extracted = extract_pack(zip_file, extract_dir); !extracted) {
    return download_failed(extracted.error());
  }
  const fs::path setup = extract_dir / kSetupProgram;
  if (!fs::is_regular_file(setup, ec)) {
    return download_failed(fmt::format("{} not found in extracted archive", kSetupProgram));
  }
  if (!host.verifier->verify(setup)) return download_failed("installer signature check failed");

  progress("Installing (requires admin approval)...");
  // The path stands inside single quotes, so a quote in it must be doubled: a folder O'Neil
  // becomes O''Neil. RunAs asks for the approval, and -Wait keeps PowerShell running until the
  // setup ends, so kSetupTimeout spans both.
  auto ran = host.powershell->run(
      {"-Command",
       fmt::format("Start-Process -FilePath '{}' -ArgumentList '-i','-h' -Verb RunAs -Wait",
                   ps_quote(setup.string()))},
      kSetupTimeout);
  if (!ran) {
    if (ran.error().kind == RunError::Kind::TimedOut) {
      return {false, std::string(kInstallTimeout),
              fmt::format("installer timed out after {} s", kSetupTimeout.count())};
    }
    return {false, std::string(kInstallFailed), fmt::format("run powershell: {}", ran.error())};
  }
  if (!ran->succeeded()) {
    const std::string err = repair_utf8(ran->err);
    // A declined approval is told from other failures by these words in the error output; the
    // match is case-sensitive.
    if (contains(err, "elevation") || contains(err, "administrator")) {
      return {false, std::string(kInstallUacDenied), "uac_denied"};
    }
    return {false, std::string(kInstallFailed), fmt::format("installer exit code: {}", ran->code)};
  }

  progress("Waiting for device initialization...");
  // One check at once, then up to 15 more, each after 2 s: 15 x 2 gives the 30 seconds of the
  // message. A cable found by the first check costs no sleep.
  bool present = is_installed(host);
  for (int slept = 0; !present && slept < 15; ++slept) {
    host.sleep(std::chrono::seconds(2));
    present = is_installed(host);
  }
  if (!present) {
    return {false, std::string(kInstallTimeout), "Device not detected after 30 seconds"};
  }
  configure_devices(host, progress);
  return {true, std::nullopt, "Installation and configuration complete"};
}

}  // namespace

bool is_cable_device_name(std::string_view name) {
  const std::string n = lower(name);
  return contains(n, "cable input") || contains(n, "cable output") || contains(n, "vb-audio") ||
         (contains(n, "cable") && (contains(n, "virtual") || contains(n, "audio")));
}

SignatureVerifier& system_signature_verifier() {
  static RefusingVerifier verifier;
  return verifier;
}

bool is_installed(const Host& host) {
  // Any one trace suffices, so a registry key or a driver file counts even while no endpoint is
  // listed. Both name functions must be set, as an empty std::function throws when called.
  for (const auto& list : {host.output_device_names, host.input_device_names}) {
    const auto names = list();
    if (std::any_of(names.begin(), names.end(), is_cable_device_name)) return true;
  }
  for (auto key : kRegistryKeys) {
    if (host.registry->key_exists(RegistryRoot::LocalMachine, key)) return true;
  }
  return std::any_of(std::begin(kDriverFiles), std::end(kDriverFiles),
                     [&](std::string_view file) { return host.file_exists(std::string(file)); });
}

void configure_devices(const Host& host, const InstallProgress& progress) {
  // The command only lists endpoints, and its outcome is dropped, so a missing PowerShell doesn't
  // turn a finished installation into a failed one.
  progress("Configuring devices...");
  (void)host.powershell->run(
      {"-Command",
       "Get-PnpDevice -FriendlyName '*CABLE Output*' | Where-Object { $_.Status -eq 'OK' } | "
       "ForEach-Object { Write-Host \"Found: $($_.FriendlyName)\" }"},
      std::chrono::seconds(60));
}

std::expected<void, std::string> extract_pack(const fs::path& zip_file, const fs::path& target) {
  std::ifstream in(zip_file, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("open zip: {}", std::generic_category().message(errno)));
  }
  // libzip reads from this buffer without copying it (the 0 below leaves ownership here), so bytes
  // must outlive archive. Declared first, it is destroyed last.
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  std::unique_ptr<zip_t, ZipDeleter> archive(
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr);
  if (!archive) {
    // zip_open_from_source takes over the source only on success, so a failed open leaves it to be
    // freed here.
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("read zip: {}", text));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return std::unexpected(fmt::format("read zip: {}", zip_strerror(archive.get())));
    }
    if (!stays_inside(st.name)) {
      return std::unexpected(
          fmt::format("extract zip: entry '{}' leaves the target folder", st.name));
    }
    // Adds the uncompressed sizes recorded in the archive. The limit is inclusive: 200 MiB and 56
    // MiB pass together, 200 MiB and 57 MiB are refused.
    total += st.size;
    if (total > kMaxExtractedBytes) {
      return std::unexpected(
          fmt::format("extract zip: more than {} bytes uncompressed", kMaxExtractedBytes));
    }
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(archive.get(), index, 0);
    // Same replacement as in stays_inside, so the path written is the one that was judged.
    std::replace(name.begin(), name.end(), '\\', '/');
    const fs::path path = target / fs::path(name).relative_path();
    std::error_code ec;
    if (name.ends_with('/')) {
      fs::create_directories(path, ec);
      if (ec) return std::unexpected(fmt::format("extract zip: {}", ec.message()));
      continue;
    }
    // An archive may list a file without an entry for its folder; a folder that exists already is
    // no error.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("extract zip: {}", ec.message()));
    if (auto written = write_entry(archive.get(), index, path); !written) {
      return std::unexpected(fmt::format("extract zip: {}", written.error()));
    }
  }
  return {};
}

DriverInstallResult install(const Host& host, const InstallProgress& progress) {
  return guarded(progress, [&]() -> DriverInstallResult {
    // Checked under the flag, so no second install can start between this check and the steps that
    // follow from it.
    if (is_installed(host)) {
      progress("Configuring devices...");
      configure_devices(host, progress);
      return {true, std::nullopt, "Already installed"};
    }
    return install_pack(host, progress);
  });
}

bool is_installed() { return virtual_sink::is_present(); }

DriverInstallResult install(const InstallProgress& progress) {
  return guarded(progress, [&] { return virtual_sink::install(progress); });
}

}  // namespace sonvex_core::platform::vbcable

/*
 * Runs the installation and theme commands of plugin-host and prints their results as an id or as
 * JSON. run_install_command sends theme commands to themes, which works on the folder named in the
 * arguments, and the rest to the install library. Commands that need plugins take them from
 * HostCommands::host(), which starts the server on first use; previews and theme commands leave it
 * alone. Nothing here waits for plugin handlers: that happens in the next host command or when
 * HostCommands is destroyed.
 */
#include "install_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "sonvex-core/plugins/install/install.hpp"
#include "sonvex-core/plugins/install/market.hpp"
#include "sonvex-core/plugins/install/themes.hpp"
#include "sonvex-core/plugins/install/update.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-plugin/json_text.hpp"

namespace {

using Args = std::vector<std::string>;
using Outcome = std::expected<void, std::string>;
namespace install = sonvex_core::plugins::install;

constexpr const char* kUsage =
    "usage: plugin-host import SRC | preview-zip ZIP | preview-url URL | install-url ID URL "
    "[--cancel-after MS] | check-updates | cached-updates | update ID | theme-install DIR ID "
    "MANIFEST_FILE CSS_FILE | theme-list DIR | theme-get DIR ID | theme-remove DIR ID";

// Tests only: PLUGIN_HOST_TEST_CA names a CA bundle that takes the place of the
// system's store, so a loopback HTTPS server with its own certificate is trusted.
std::optional<std::filesystem::path> test_ca() {
  // A variable that is set but empty counts as unset, so the system's store stays in use.
  const char* file = std::getenv("PLUGIN_HOST_TEST_CA");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::filesystem::path(file);
}

// For the requests with a timeout of their own. install-url and update set only the CA file in
// their options and keep the library's default timeouts.
install::ClientOptions client_options(std::chrono::milliseconds timeout) {
  install::ClientOptions options{timeout};
  options.test_ca_file = test_ca();
  return options;
}

// Shared by the commands whose result is a plugin id: import, install-url and update.
Outcome print_id(const std::expected<std::string, std::string>& id) {
  if (!id) return std::unexpected(id.error());
  fmt::print("{}\n", *id);
  return {};
}

// Installs from the address; with a delay, a second thread asks the download to
// stop once the delay has passed, again and again until the installation returns
// (a request that comes before the download has begun does nothing).
Outcome install_url(HostCommands& host, const Args& args) {
  std::uint64_t cancel_ms = 0;
  if (args.size() == 5) {
    // Five words mean ID, URL, the flag and MS. The parse has to end at the end of the word, so
    // "200x" gives the usage error before any thread is started.
    const auto* end = args[4].data() + args[4].size();
    if (args[3] != "--cancel-after" || std::from_chars(args[4].data(), end, cancel_ms).ptr != end) {
      return std::unexpected(kUsage);
    }
  }
  std::atomic<bool> finished{false};
  std::thread canceller;
  if (args.size() == 5) {
    // The id is copied, but finished and cancel_ms are captured by reference, so this thread must
    // be joined before the function returns.
    canceller = std::thread([&, id = args[1]] {
      const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(cancel_ms);
      // Sleeps in steps of 1 ms rather than for the whole delay, so that an installation that ends
      // early is not held up. With a delay of 200 and an installation done after 50 ms, the thread
      // leaves both loops soon after 50 ms and asks for no cancellation.
      while (!finished.load() && std::chrono::steady_clock::now() < at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      while (!finished.load()) {
        install::cancel_download(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  install::DownloadOptions options;
  options.client.test_ca_file = test_ca();
  // The delay is already running here, so if this is the first use of the plugin host, the time it
  // takes to start counts towards it.
  auto id = install::install_from_url(host.host(), args[1], args[2], options);
  // Set before the join, since it is what ends the thread's loops; joining first would wait
  // forever. Destroying a thread that is still joinable would end the program.
  finished.store(true);
  if (canceller.joinable()) canceller.join();
  return print_id(id);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  // Binary mode hands the manifest and the CSS on without any translation of line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes no HostCommands, so these commands work on any folder without a server being started.
Outcome themes(const Args& args) {
  const auto& name = args[0];
  if (name == "theme-install" && args.size() == 5) {
    // Both files are read before anything is installed, so a missing CSS file leaves the theme
    // folder untouched.
    auto manifest = read_file(args[3]);
    if (!manifest) return std::unexpected(manifest.error());
    auto css = read_file(args[4]);
    if (!css) return std::unexpected(css.error());
    return install::install_theme(args[1], args[2], *manifest, *css);
  }
  if (name == "theme-list" && args.size() == 2) {
    auto ids = install::list_installed_themes(args[1]);
    if (!ids) return std::unexpected(ids.error());
    std::string out = "[";
    for (const auto& id : *ids) {
      // A length above 1 means that something follows the opening bracket, so the comma goes
      // before every id but the first. Without themes the output is "[]".
      if (out.size() > 1) out += ',';
      sonvex_plugin::json::append_string(out, id);
    }
    fmt::print("{}]\n", out);
    return {};
  }
  if (name == "theme-get" && args.size() == 3) {
    auto theme = install::installed_theme(args[1], args[2]);
    if (!theme) return std::unexpected(theme.error());
    fmt::print("{}\n", install::to_json(*theme));
    return {};
  }
  if (name == "theme-remove" && args.size() == 3)
    return install::remove_installed_theme(args[1], args[2]);
  return std::unexpected(kUsage);
}

}  // namespace

// Compares whole names, so an unknown name such as "theme-x" is not accepted here, although
// run_install_command would pass it on by its prefix.
bool is_install_command(const Args& args) {
  static const char* const kNames[] = {
      "import", "preview-zip",   "preview-url", "install-url", "check-updates", "cached-updates",
      "update", "theme-install", "theme-list",  "theme-get",   "theme-remove"};
  if (args.empty()) return false;
  for (const char* name : kNames) {
    if (args[0] == name) return true;
  }
  return false;
}

// args must hold at least the name, which is_install_command makes sure of when it is asked first.
// A wrong number of words reaches the usage error at the end.
Outcome run_install_command(HostCommands& host, const Args& args) {
  const auto& name = args.at(0);
  if (name.starts_with("theme-")) return themes(args);
  if (name == "import" && args.size() == 2) return print_id(install::import(host.host(), args[1]));
  if (name == "preview-url" && args.size() == 2) {
    auto preview = install::preview_from_url(args[1], client_options(std::chrono::seconds(5)));
    if (!preview) return std::unexpected(preview.error());
    fmt::print("{}\n", install::to_json(*preview));
    return {};
  }
  if (name == "install-url" && (args.size() == 3 || args.size() == 5))
    return install_url(host, args);
  if (name == "check-updates" && args.size() == 1) {
    auto updates = install::check_updates(host.host(), client_options(std::chrono::seconds(5)));
    if (!updates) return std::unexpected(updates.error());
    fmt::print("{}\n", install::to_json(*updates));
    return {};
  }
  if (name == "cached-updates" && args.size() == 1) {
    auto updates = install::cached_updates(host.host());
    // No cached result is not an error: it prints "null", which tells it apart from a check that
    // found nothing.
    fmt::print("{}\n", updates ? install::to_json(*updates) : "null");
    return {};
  }
  if (name == "update" && args.size() == 2) {
    install::UpdateOptions options;
    options.client.test_ca_file = test_ca();
    return print_id(install::update(host.host(), args[1], options));
  }
  if (name == "preview-zip" && args.size() == 2) {
    auto preview = install::preview_zip(args[1]);
    if (!preview) return std::unexpected(preview.error());
    fmt::print("{}\n", install::to_json(*preview));
    return {};
  }
  return std::unexpected(kUsage);
}

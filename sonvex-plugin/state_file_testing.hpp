#pragma once
// Test helpers: a state-file saver that writes the document in place with
// nlohmann's own two-space layout, a temporary folder, and a plugin instance that
// records what the manager calls.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-plugin/plugin_instance.hpp"
#include "sonvex-plugin/state_file.hpp"

namespace sonvex_plugin::testing {

[[nodiscard]] StateSaver plain_saver();

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// A valid manifest text for the id.
[[nodiscard]] std::string manifest_text(const std::string& id);

struct InstanceLog {
  std::vector<std::string> calls;  // "deinit", "released"
  std::function<void()> on_deinit;
};

class FakeInstance final : public PluginInstance {
 public:
  FakeInstance(PluginManifest manifest, std::shared_ptr<InstanceLog> log)
      : manifest_(std::move(manifest)), log_(std::move(log)) {}
  ~FakeInstance() override { log_->calls.push_back("released"); }
  const PluginManifest& manifest() const override { return manifest_; }
  std::expected<void, PluginError> init(HostApi&) override { return {}; }
  void deinit() override {
    log_->calls.push_back("deinit");
    if (log_->on_deinit) log_->on_deinit();
  }
  std::expected<bool, PluginError> process(ProcessFrame&) override { return false; }
  std::expected<void, PluginError> handle_event(const HostEvent&) override { return {}; }
  std::expected<void, PluginError> handle_message(std::string_view, std::string_view,
                                                  std::span<const std::uint8_t>) override {
    return {};
  }

 private:
  PluginManifest manifest_;
  std::shared_ptr<InstanceLog> log_;
};

}  // namespace sonvex_plugin::testing

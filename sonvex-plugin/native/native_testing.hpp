#pragma once
// What the native loader's tests share: the built test plugins, their lifecycle
// trace and a check that a library is no longer mapped.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sonvex-plugin/manifest.hpp"

namespace sonvex_plugin::native::testing {

// The folder of a test plugin variant ("basic", "probe", …) in the build tree.
inline std::filesystem::path plugin_folder(const std::string& variant) {
  const char* binary = std::getenv("SONVEX_BINARY_DIR");
  return std::filesystem::path(binary != nullptr ? binary : SONVEX_BINARY_DIR) / "test-plugins" /
         variant;
}

inline PluginManifest test_manifest(std::string entry = "plugin.so",
                                    std::vector<std::string> capabilities = {}) {
  PluginManifest m;
  m.id = "dev.test.native";
  m.name = "Test";
  m.version = "1.0.0";
  m.runtime = PluginRuntime::Native;
  m.entry = std::move(entry);
  m.capabilities = std::move(capabilities);
  return m;
}

// True while the library at `path` is mapped into this process.
inline bool is_loaded(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The test plugins append "info", "init" and "deinit" to this file as they run.
class LifecycleTrace {
 public:
  explicit LifecycleTrace(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("sonvex-native-trace-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove(path_);
    ::setenv("SONVEX_TEST_PLUGIN_TRACE", path_.c_str(), 1);
  }
  ~LifecycleTrace() {
    ::unsetenv("SONVEX_TEST_PLUGIN_TRACE");
    std::filesystem::remove(path_);
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace sonvex_plugin::native::testing

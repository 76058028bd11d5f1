/*
 * Wraps dlopen, dlsym and dlclose in a move-only style owner that returns failures as text. The
 * error state of dlerror is cleared before each lookup, so the text read afterwards belongs to
 * that call.
 */
#include "sonvex-plugin/native/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace sonvex_plugin::native {
namespace {
// Reading dlerror also clears it, so the text is fetched once and copied at once.
std::string last_error(std::string_view fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}
}  // namespace

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at an embedded zero, and dlopen would then load a different, shorter path.
  if (native.find('\0') != std::string::npos) {
    return std::unexpected("interior zero element in parameter");
  }
  dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols out of later loads.
  void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(last_error("dlopen failed, but system did not report the error"));
  }
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    // Emptying other leaves a single owner, so the handle is closed once.
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  // A symbol may legitimately be NULL; only dlerror tells a failure apart.
  dlerror();
  void* address = dlsym(handle_, name);
  if (const char* text = dlerror(); text != nullptr) return std::unexpected(std::string(text));
  // An export must be callable; one that resolves to NULL counts as absent.
  if (address == nullptr) return std::unexpected(std::string("undefined symbol: ") + name);
  return address;
}

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr) (void)dlclose(std::exchange(handle_, nullptr));
}

}  // namespace sonvex_plugin::native

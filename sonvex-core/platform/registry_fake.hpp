#pragma once
// A registry held in memory, for tests of the functions that take a Registry.
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "sonvex-core/platform/registry.hpp"

namespace sonvex_core::platform {

class FakeRegistry final : public Registry {
 public:
  // Adds the key (and so makes it exist) with a value in it.
  void set(RegistryRoot root, std::string key, std::string name, RegistryValue value) {
    keys_.insert({root, key});
    values_[{root, std::move(key), std::move(name)}] = std::move(value);
  }
  void add_key(RegistryRoot root, std::string key) { keys_.insert({root, std::move(key)}); }
  // A REG_SZ value holding text (ASCII) as UTF-16LE with its terminating zero.
  void set_string(RegistryRoot root, std::string key, std::string name, std::string_view text) {
    RegistryValue value{kRegSz, {}};
    for (char c : text) value.data.insert(value.data.end(), {static_cast<std::uint8_t>(c), 0});
    value.data.insert(value.data.end(), {0, 0});
    set(root, std::move(key), std::move(name), std::move(value));
  }

  std::expected<RegistryValue, RegistryError> read_value(
      RegistryRoot root, std::string_view key_path, std::string_view value_name) const override {
    if (!keys_.contains({root, std::string(key_path)})) {
      return std::unexpected(RegistryError::KeyNotFound);
    }
    auto it = values_.find({root, std::string(key_path), std::string(value_name)});
    if (it == values_.end()) return std::unexpected(RegistryError::ValueNotFound);
    return it->second;
  }
  std::expected<void, RegistryError> key_exists(RegistryRoot root,
                                                std::string_view key_path) const override {
    if (keys_.contains({root, std::string(key_path)})) return {};
    return std::unexpected(RegistryError::KeyNotFound);
  }

 private:
  std::set<std::pair<RegistryRoot, std::string>> keys_;
  std::map<std::tuple<RegistryRoot, std::string, std::string>, RegistryValue> values_;
};

}  // namespace sonvex_core::platform

#pragma once
// Member readers for strict record decoding: each checks the JSON type and
// returns an error naming the member, so a malformed file says what is wrong.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::config {

// The value must be an object; otherwise an error.
[[nodiscard]] std::expected<void, std::string> expect_object(const Json& value);

// Each reads object[key] when present into out (left unchanged when absent).
// Errors name the key and the expected type.
[[nodiscard]] std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                                           std::string& out);
[[nodiscard]] std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                                           bool& out);
[[nodiscard]] std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                                           std::uint16_t& out);
[[nodiscard]] std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                                           std::uint32_t& out);
[[nodiscard]] std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                                           std::uint64_t& out);
[[nodiscard]] std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                                           std::vector<std::string>& out);

// The first failure of several member reads (evaluated in order), or success.
[[nodiscard]] std::expected<void, std::string> first_error(
    std::initializer_list<std::expected<void, std::string>> results);

}  // namespace sonvex_core::config

#pragma once
// The project's sponsor list from the sponsorship platform's open API: one signed
// query whose reply text is handed back unchanged (the front end reads it). The
// account's token and user id come from the local properties or the environment,
// never from the program; they and the signature are neither logged nor kept.
//
// Thread: any; blocks its caller for the request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-core/endpoints.hpp"

namespace sonvex_core::about {

// The first page of at most 100 sponsors, both values JSON strings.
inline constexpr std::string_view kSponsorQuery = R"({"page":"1","per_page":"100"})";

// MD5 of token + "params" + query + "ts" + ts + "user_id" + user id, lowercase hex.
[[nodiscard]] std::string sponsor_signature(std::string_view token, std::string_view user_id,
                                            std::uint64_t ts);
// {"params":…,"sign":…,"ts":…,"user_id":…} in that order.
[[nodiscard]] std::string sponsor_request_body(std::string_view token, std::string_view user_id,
                                               std::uint64_t ts);

struct SponsorOptions {
  // The platform sets no limit; a hanging platform must not hold the dialog for ever.
  std::chrono::milliseconds request_limit{10'000};
};

// "API not configured" without a token or user id (nothing is sent); the client's
// error text when no reply arrives; else the reply body as text, whatever its status.
[[nodiscard]] std::expected<std::string, std::string> get_sponsors(
    const endpoints::Endpoints& where, const SponsorOptions& options);

// A reply body as text: a byte-order mark (UTF-8, UTF-16 LE or BE) decides and is
// dropped; else the content type's charset; else UTF-8. Bad bytes become U+FFFD.
[[nodiscard]] std::string decode_reply_text(std::string_view body, std::string_view content_type);

}  // namespace sonvex_core::about

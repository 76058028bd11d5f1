/*
 * Sends one signed query to the sponsorship API and returns the reply as text. get_sponsors reads
 * the credentials and takes the time once; the body builder signs the same values it writes, so
 * signature and body agree. The reply's bytes then pass through the decoder, and failures come
 * back as error text.
 */
#include "sonvex-core/sponsors.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/about.hpp"
#include "sonvex-core/net/http_client.hpp"

namespace sonvex_core::about {

std::string sponsor_signature(std::string_view token, std::string_view user_id, std::uint64_t ts) {
  // Names and values run together without separators, as in tokparams{...}ts1700000000user_idu1.
  // The user id goes in raw, while the body carries its JSON-escaped form.
  const std::string text =
      fmt::format("{}params{}ts{}user_id{}", token, kSponsorQuery, ts, user_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The EVP calls return 1 on success, and the short circuit stops at the first failure, which
  // yields an empty signature.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return {};
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The query is JSON text sent as a string value, so dump() quotes and escapes it a second time.
std::string sponsor_request_body(std::string_view token, std::string_view user_id,
                                 std::uint64_t ts) {
  // Member order is the platform's: params, sign, ts, user_id.
  return fmt::format(R"({{"params":{},"sign":"{}","ts":{},"user_id":{}}})",
                     nlohmann::json(std::string(kSponsorQuery)).dump(),
                     sponsor_signature(token, user_id, ts), ts,
                     nlohmann::json(std::string(user_id)).dump());
}

std::string decode_reply_text(std::string_view body, std::string_view content_type) {
  // On a body shorter than the mark, substr returns what there is and the comparison fails, so
  // short or empty replies are fine.
  auto starts = [&](std::string_view bom) { return body.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return net::decode_body(body.substr(3), "text/plain; charset=UTF-8");
  if (starts("\xFF\xFE")) return net::decode_body(body.substr(2), "text/plain; charset=UTF-16LE");
  if (starts("\xFE\xFF")) return net::decode_body(body.substr(2), "text/plain; charset=UTF-16BE");
  return net::decode_body(body, content_type);
}

std::expected<std::string, std::string> get_sponsors(const endpoints::Endpoints& where,
                                                     const SponsorOptions& options) {
  const auto token = read_local_property("AIFADIAN_API_TOKEN");
  const auto user_id = read_local_property("AIFADIAN_USER_ID");
  if (token.empty() || user_id.empty()) return std::unexpected(std::string("API not configured"));

  const auto ts =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Without this, a base ending in a slash would give a double slash before "api".
  std::string_view base = where.sponsor_api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/open/query-sponsor", base);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = sponsor_request_body(token, user_id, ts);

  const net::HttpClient client({.total_limit = options.request_limit});
  auto reply = client.request(request);
  if (!reply) return std::unexpected(reply.error().message);
  return decode_reply_text(reply->body, reply->content_type);
}

}  // namespace sonvex_core::about

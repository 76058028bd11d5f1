/*
 * Asks up to three sources in turn for the newest release and turns the first usable reply into an
 * UpdateInfo. The mirror and release API helpers return nothing on any failure, which sends
 * check_app_update on to the next source; only a failure of the last one, the release page,
 * reaches the caller as an error text. The helpers copy one base request and share one client.
 * Each source strips leading "v"s before answer() compares the version with the running one, since
 * is_newer ranks a text such as "v2.3.0" as 0.0.0.
 */
#include "sonvex-core/update_check.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/net/http_client.hpp"
#include "sonvex-plugin/json_reader.hpp"
#include "sonvex-plugin/semver.hpp"
#include "sonvex-protocol/version.hpp"

namespace sonvex_core::about {
namespace {

namespace json = sonvex_plugin::json;
using json::Field;
using json::Read;
using json::Reader;

// Redirects have to be followed: the last source reads the tag from the address where they end.
constexpr int kMaxRedirects = 10;

std::string without_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// The result is a view into the caller's text. For "  ab " the first kept index is 2 and the last
// 3, giving length 2; a blank text returns early, so the second search always finds a character.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A JSON integer within [lo, hi], read through the strict reader.
template <class T>
Read<T> integer(Reader& r, std::string_view expected) {
  auto value = r.any();
  if (!value) return std::unexpected(value.error());
  if (!value->is_number_integer()) return std::unexpected(r.error(std::string(expected)));
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Compared as unsigned 64-bit before narrowing, so that a large value cannot wrap into range:
    // for a 32-bit T, 2147483648 exceeds 2147483647 and is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(r.error(std::string(expected)));
    }
    return static_cast<T>(u);
  }
  // Parsed non-negative integers are stored as unsigned and were handled above, so negative ones
  // such as -5 arrive here.
  const auto i = value->get<std::int64_t>();
  if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
    return std::unexpected(r.error(std::string(expected)));
  }
  return static_cast<T>(i);
}

// A null leaves `into` untouched, so it reads the same as an absent field; a value of another type
// is an error that fails the whole reply.
Read<void> optional_text(Reader& r, std::optional<std::string>& into) {
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return {};
  auto s = r.string();
  if (!s) return std::unexpected(s.error());
  into = std::move(*s);
  return {};
}

std::string with_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string percent_encoded(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which
  // bytes of non-ASCII text can be. Each byte outside the unreserved set is escaped on its own:
  // "a&b" becomes "a%26b".
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

UpdateInfo answer(std::string latest, std::string url) {
  UpdateInfo info;
  info.current_version = std::string(sonvex_protocol::program_version());
  // The comparison has to come before `latest` is moved from.
  info.has_update = is_newer(latest, info.current_version);
  info.latest_version = std::move(latest);
  info.release_url = std::move(url);
  return info;
}

// A reply that arrived with an error status counts as a failure too, so its body is never read as
// a release.
bool success(const std::expected<net::HttpResponse, net::HttpError>& reply) {
  return reply && reply->status >= 200 && reply->status <= 299;
}

std::optional<UpdateInfo> from_mirror(const net::HttpClient& client, const std::string& cdk,
                                      const endpoints::Endpoints& where,
                                      const net::HttpRequest& base) {
  auto request = base;
  // The key goes into the query encoded: an "&" or "#" in it must not change the query.
  request.url = with_path(
      where.mirror_api,
      fmt::format("/api/resources/Sonvex/latest?os=linux&arch=x64&cdk={}", percent_encoded(cdk)));
  auto reply = client.request(request);
  if (!success(reply)) return std::nullopt;
  auto release = read_mirror_reply(reply->body);
  if (!release) return std::nullopt;
  // A reply without a version name is still an answer and ends the search: the empty text ranks as
  // 0.0.0 and latest_version stays empty.
  auto info = answer(without_leading_v(release->version_name.value_or("")), release->url);
  info.release_notes = release->release_note;
  info.is_mirror = true;
  info.cdk_expired_time = release->cdk_expired_time;
  return info;
}

std::optional<UpdateInfo> from_release_api(const net::HttpClient& client,
                                           const endpoints::Endpoints& where,
                                           const net::HttpRequest& base) {
  auto request = base;
  request.url = with_path(where.release_api, "/repos/Sonvex-Dev/Sonvex/releases/latest");
  request.headers.emplace_back("Accept", "application/vnd.github+json");
  auto reply = client.request(request);
  if (!success(reply)) return std::nullopt;
  // With exceptions turned off, a malformed body comes back as a discarded value instead of
  // throwing out of the check.
  const auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  // A key of the wrong type counts as missing, unlike in the mirror's strict reading: without a
  // usable "html_url" the latest-release page stands in, and without "body" there are no notes.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto tag = text("tag_name");
  // An empty tag names no release: not an answer, the page may still give one.
  if (!tag || without_leading_v(*tag).empty()) return std::nullopt;
  auto info =
      answer(without_leading_v(*tag),
             text("html_url")
                 .value_or(with_path(where.release_web, "/Sonvex-Dev/Sonvex/releases/latest")));
  info.release_notes = text("body");
  return info;
}

}  // namespace

bool is_newer(std::string_view latest, std::string_view current) {
  namespace semver = sonvex_plugin::semver;
  auto parse = [](std::string_view text) {
    return semver::parse_version(text).value_or(semver::Version{});
  };
  // Two texts that are both no version rank equal, so neither is newer. The total order includes
  // build metadata: "2.2.3+1" is newer than "2.2.3".
  return semver::total_order(parse(latest), parse(current)) == std::strong_ordering::greater;
}

std::optional<std::string> tag_from_release_url(std::string_view url) {
  constexpr std::string_view kTag = "/tag/";
  const auto at = url.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  // Traced for ".../tag/vv2.4.0/": the piece is "vv2.4.0/", the slash goes, then both "v"s,
  // leaving "2.4.0". An address ending in "/tag/" gives an empty text rather than nothing, so
  // callers have to test for both.
  auto piece = url.substr(at + kTag.size());
  if (auto next = piece.find(kTag); next != std::string_view::npos) piece = piece.substr(0, next);
  while (!piece.empty() && piece.front() == '/') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
  return without_leading_v(piece);
}

std::optional<MirrorRelease> read_mirror_reply(std::string_view body) {
  std::optional<std::int32_t> code;
  bool has_data = false;
  MirrorRelease release;
  // Kept apart from `release`, whose url is a plain string, because optional_text fills an
  // optional.
  std::optional<std::string> url;
  // The readers write into the locals above by reference while the text is being parsed, so a
  // reply that fails halfway may leave some of them set. Keys not listed here, such as "extra" or
  // "msg", do not make a reply unusable.
  const Field data_fields[] = {
      {"version_name", "", false,
       [&](Reader& r) { return optional_text(r, release.version_name); }},
      {"release_note", "", false,
       [&](Reader& r) { return optional_text(r, release.release_note); }},
      {"url", "", false, [&](Reader& r) { return optional_text(r, url); }},
      {"cdk_expired_time", "", false,
       [&](Reader& r) -> Read<void> {
         auto null = r.take_null();
         if (!null) return std::unexpected(null.error());
         if (*null) return {};
         auto v = integer<std::int64_t>(r, "an i64");
         if (!v) return std::unexpected(v.error());
         release.cdk_expired_time = *v;
         return {};
       }},
  };
  const Field fields[] = {
      {"code", "", true,
       [&](Reader& r) -> Read<void> {
         auto v = integer<std::int32_t>(r, "an i32");
         if (!v) return std::unexpected(v.error());
         code = *v;
         return {};
       }},
      {"data", "", false,
       [&](Reader& r) -> Read<void> {
         auto null = r.take_null();
         if (!null) return std::unexpected(null.error());
         if (*null) return {};
         has_data = true;
         return r.record("struct MirrorChyanData", data_fields);
       }},
  };
  Reader reader(body);
  auto done = reader.record("struct MirrorChyanResponse", fields);
  if (done) done = reader.end();
  // `done` is tested first, as the other values count only after a complete read. An unset `code`
  // also compares unequal to 0 and is refused.
  if (!done || code != 0 || !has_data || !url || url->empty()) return std::nullopt;
  release.url = std::move(*url);
  return release;
}

std::expected<UpdateInfo, std::string> check_app_update(const std::optional<std::string>& cdk,
                                                        const endpoints::Endpoints& where,
                                                        const UpdateCheckOptions& options) {
  const net::HttpClient client(
      {.total_limit = options.request_limit, .max_redirects = kMaxRedirects});
  net::HttpRequest base;
  base.headers.emplace_back("User-Agent",
                            fmt::format("Sonvex-Desktop/{}", sonvex_protocol::program_version()));

  if (cdk) {
    const auto key = trim(*cdk);
    // A blank key is treated like no key, and the mirror is not asked.
    if (!key.empty()) {
      if (auto info = from_mirror(client, std::string(key), where, base)) return *info;
    }
  }
  if (auto info = from_release_api(client, where, base)) return *info;

  auto request = base;
  request.url = with_path(where.release_web, "/Sonvex-Dev/Sonvex/releases/latest");
  auto reply = client.request(request);
  // Only a request that got no reply carries the client's message; an error status or an address
  // without a tag gets the general text below.
  if (!reply) return std::unexpected(fmt::format("网络请求失败: {}", reply.error().message));
  // An error page, or a release address without a tag, tells no version: the check
  // failed, it did not find the running one to be the latest.
  auto tag = success(reply) ? tag_from_release_url(reply->final_url) : std::nullopt;
  if (!tag || tag->empty()) return std::unexpected(std::string("无法获取最新版本信息"));
  // The address where the redirects ended serves as the release link; this source gives no notes.
  return answer(std::move(*tag), reply->final_url);
}

}  // namespace sonvex_core::about

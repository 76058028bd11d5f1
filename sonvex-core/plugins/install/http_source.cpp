/*
 * Adapts the program's streaming HTTP client to the HttpSource interface and builds two helpers on
 * it. http_client checks and translates the options, NetSource passes head and body pieces to the
 * caller's handlers and sorts the client's errors by the stage they struck, and get_all gathers a
 * body up to a limit. The stage matters to callers, because it tells a refused request from a
 * broken body or a stop they asked for themselves.
 */
#include "sonvex-core/plugins/install/http_source.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sonvex-core/net/http_client.hpp"

namespace sonvex_core::plugins::install {
namespace {

constexpr int kMaxRedirects = 10;

class NetSource final : public HttpSource {
 public:
  explicit NetSource(net::HttpClientOptions options) : client_(std::move(options)) {}

  // The handlers capture locals by reference, which holds because stream_get blocks until the
  // transfer is over. A false from either callback is turned into an error for the client, which
  // comes back below as a stop.
  std::expected<void, HttpGetFailure> get(std::string_view url, std::uint64_t range_from,
                                          const HeadHandler& on_head,
                                          const BodyHandler& on_body) override {
    bool head_seen = false;
    net::StreamHandlers handlers;
    handlers.on_head = [&](const net::StreamHead& head) -> std::expected<void, std::string> {
      head_seen = true;
      if (!on_head({head.status, head.content_length})) return std::unexpected("stopped");
      return {};
    };
    handlers.on_data = [&](std::span<const std::uint8_t> data) -> std::expected<void, std::string> {
      if (!on_body({reinterpret_cast<const char*>(data.data()), data.size()})) {
        return std::unexpected("stopped");
      }
      return {};
    };
    auto got = client_.stream_get(url, range_from, handlers);
    if (got) return {};
    using Kind = net::HttpError::Kind;
    using Stage = HttpGetFailure::Stage;
    // A transport error does not say when it struck, so head_seen decides: before the head it is a
    // failed request, after it a broken body. Only a refused status carries its number along; the
    // other failures leave it at 0.
    switch (got.error().kind) {
      case Kind::Sink:
      case Kind::Cancelled:
        return std::unexpected(HttpGetFailure{Stage::Stopped, std::move(got.error().message)});
      case Kind::Transport:
        return std::unexpected(HttpGetFailure{head_seen ? Stage::Body : Stage::Request,
                                              std::move(got.error().message)});
      case Kind::Status:
        return std::unexpected(
            HttpGetFailure{Stage::Request, std::move(got.error().message), got.error().status});
      case Kind::Invalid:
        break;
    }
    return std::unexpected(HttpGetFailure{Stage::Request, std::move(got.error().message)});
  }

 private:
  net::HttpClient client_;
};

}  // namespace

std::expected<std::shared_ptr<HttpSource>, std::string> http_client(const ClientOptions& options) {
  // Zero is refused along with negative values, so it cannot be used here to mean "no limit", as
  // it can for idle_limit.
  if (options.timeout <= std::chrono::milliseconds::zero()) {
    return std::unexpected(std::string("http client: the time limit must be positive"));
  }
  net::HttpClientOptions net_options;
  net_options.total_limit = options.timeout;
  net_options.max_redirects = kMaxRedirects;
  net_options.test_ca_file = options.test_ca_file;
  net_options.idle_limit = options.idle_limit;
  net_options.https_only = options.https_only;
  return std::make_shared<NetSource>(std::move(net_options));
}

std::expected<void, std::string> require_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  const bool https = url.size() > kScheme.size() &&
                     std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
                       return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                     });
  if (https) return {};
  return std::unexpected(
      fmt::format("{} is not an https address: plugin code is downloaded only over https", url));
}

std::expected<std::string, HttpGetFailure> get_all(HttpSource& client, std::string_view url,
                                                   std::uint64_t max_bytes) {
  std::string body;
  auto got = client.get(
      url, 0, [](const HttpHead&) { return true; },
      [&](std::span<const char> data) {
        // Tested before appending, so the body does not grow past the limit: with a limit of 10
        // and 8 bytes held, a piece of 2 fits exactly and a piece of 3 stops the transfer.
        if (body.size() + data.size() > max_bytes) return false;
        body.append(data.data(), data.size());
        return true;
      });
  if (!got) {
    // The head handler accepts everything, so a stop by a callback here means the size limit; the
    // client's bare text is replaced by one that names it.
    if (got.error().stage == HttpGetFailure::Stage::Stopped) {
      got.error().text = fmt::format("body is larger than {} bytes", max_bytes);
    }
    return std::unexpected(std::move(got.error()));
  }
  return body;
}

}  // namespace sonvex_core::plugins::install

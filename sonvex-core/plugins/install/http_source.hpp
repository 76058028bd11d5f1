#pragma once
// The blocking HTTP GET that installation needs, as a small interface over the
// program's HTTP client: the head (status and length) is handed over before any
// body byte, then the body in pieces, and either side may stop the transfer. Every
// client verifies TLS certificates, speaks only http and https and follows at most
// 10 redirects within them (a market's archives often move behind one).
//
// Thread: one transfer per call, on the caller's thread; an object may serve
// several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex_core::plugins::install {

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

struct HttpGetFailure {
  enum class Stage {
    Request,  // sending, or the head: also a status from 400 to 599
    Body,     // after the head, while the body arrived
    Stopped,  // a callback asked to stop
  };
  Stage stage = Stage::Request;
  std::string text;  // the client's own text
  long status = 0;   // a refused status (400 to 599), else 0
};

// Return false to stop the transfer.
using HeadHandler = std::function<bool(const HttpHead&)>;
using BodyHandler = std::function<bool(std::span<const char>)>;

class HttpSource {
 public:
  virtual ~HttpSource() = default;
  // With range_from above 0 the request carries "Range: bytes={range_from}-" and no
  // other header of ours. A status from 400 to 599 fails before on_head.
  [[nodiscard]] virtual std::expected<void, HttpGetFailure> get(std::string_view url,
                                                                std::uint64_t range_from,
                                                                const HeadHandler& on_head,
                                                                const BodyHandler& on_body) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{5000};  // one total limit per request, head and body
  // Tests only: a CA bundle in place of the system's store.
  std::optional<std::filesystem::path> test_ca_file = std::nullopt;
  // No byte for this long ends a transfer; zero: only the total limit.
  std::chrono::milliseconds idle_limit{0};
  // Only https, redirects included: set for every client that fetches plugin code.
  bool https_only = false;
};

// Plugin code comes only from https addresses, whose certificates are verified:
// over plain http anyone on the way could swap the archive. Fails with
// "{url} is not an https address: plugin code is downloaded only over https".
[[nodiscard]] std::expected<void, std::string> require_https(std::string_view url);

// The client installation uses. Fails with "http client: {}".
[[nodiscard]] std::expected<std::shared_ptr<HttpSource>, std::string> http_client(
    const ClientOptions& options);

// A GET read whole into memory, at most max_bytes (beyond: a Stopped failure with
// "body is larger than {} bytes").
[[nodiscard]] std::expected<std::string, HttpGetFailure> get_all(HttpSource& client,
                                                                 std::string_view url,
                                                                 std::uint64_t max_bytes);

}  // namespace sonvex_core::plugins::install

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
};

// The client installation uses. Fails with "http client: {}".
[[nodiscard]] std::expected<std::shared_ptr<HttpSource>, std::string> http_client(
    const ClientOptions& options);

// A GET read whole into memory, at most max_bytes (beyond: a Stopped failure with
// "body is larger than {} bytes").
[[nodiscard]] std::expected<std::string, HttpGetFailure> get_all(HttpSource& client,
                                                                 std::string_view url,
                                                                 std::uint64_t max_bytes);

}  // namespace sonvex_core::plugins::install

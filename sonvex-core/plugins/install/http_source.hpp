#pragma once
// The blocking HTTP GET that installation needs, as a small interface: the head
// (status and length) is handed over before any body byte, then the body in pieces,
// and either side may stop the transfer. Every client verifies TLS certificates,
// speaks only http and https and follows at most 10 redirects within them.
//
// Thread: one transfer per call, on the caller's thread; an object may serve
// several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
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

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// Return false to stop the transfer.
using HeadHandler = std::function<bool(const HttpHead&)>;
using BodyHandler = std::function<bool(std::span<const char>)>;

class HttpSource {
 public:
  virtual ~HttpSource() = default;
  // One total time limit for the whole request, head and body.
  [[nodiscard]] virtual std::expected<void, HttpGetFailure> get(std::string_view url,
                                                                const HttpHeaders& headers,
                                                                const HeadHandler& on_head,
                                                                const BodyHandler& on_body) = 0;
};

// The client installation uses, with one total time limit per request. Fails with
// "http client: {}".
[[nodiscard]] std::expected<std::shared_ptr<HttpSource>, std::string> http_client(
    std::chrono::nanoseconds timeout);

// A GET read whole into memory, at most max_bytes ("body is larger than {} bytes",
// a Body failure).
[[nodiscard]] std::expected<std::string, HttpGetFailure> get_all(HttpSource& client,
                                                                 std::string_view url,
                                                                 std::uint64_t max_bytes);

}  // namespace sonvex_core::plugins::install

#pragma once
// A blocking HTTP client for the program's outbound requests (plugin requests,
// plugin downloads, update checks), built on libcurl with one easy handle per
// request. Only http and https are spoken, also after a redirect, so an address
// from outside can never reach local files or other protocols. TLS certificates
// are always verified against the system's store; there is no switch to turn that
// off. Proxies come from the environment as libcurl reads them.
//
//   HttpClient client({.total_limit = std::chrono::seconds(5)});
//   auto reply = client.request({.method = "GET", .url = "https://example.org/a"});
//   if (reply) use(reply->status, decode_body(reply->body, reply->content_type));
//
// Thread: any; a client holds only its options, so one may serve several threads.
// Every call blocks its caller until the reply has arrived, the total time limit
// has run out or (streaming) the caller asked to stop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex_core::net {

struct HttpClientOptions {
  // Bounds the whole request, from resolving the name to the last body byte.
  std::chrono::milliseconds total_limit{10'000};
  // Streaming GETs: ends a transfer that receives no body byte for this long
  // (connecting and waiting for the head included); zero leaves only the total.
  std::chrono::milliseconds idle_limit{0};
  // Speaks only https, also after a redirect: for downloads of code.
  bool https_only = false;
  // How many redirects to follow; 0 follows none, so a 3xx is the reply itself.
  int max_redirects = 0;
  // Tests only: a CA bundle that takes the place of the system's store.
  std::optional<std::filesystem::path> test_ca_file = {};
};

struct HttpRequest {
  std::string method = "GET";  // sent as given, no case conversion; "HEAD" reads no body
  std::string url;
  // Sent in this order; a name must be a token, a value free of CR, LF and NUL.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};  // bytes; an empty body sends none
};

struct HttpResponse {
  long status = 0;
  std::string content_type = {};  // the Content-Type value of the final response, or empty
  std::string body = {};          // the raw bytes
  std::string final_url = {};     // the address answered last, after any redirects
};

struct HttpError {
  enum class Kind {
    Invalid,    // the request was refused before sending (method, header)
    Transport,  // libcurl failed: address, connection, TLS, time limit, reading
    Status,     // a streaming GET got a status from 400 to 599
    Cancelled,  // a streaming GET was asked to stop
    Sink,       // a streaming GET's data handler failed
  };
  Kind kind = Kind::Transport;
  std::string message = {};  // the client's text, for the user
  int curl_code = 0;         // libcurl's code for Transport and Status, else 0
  long status = 0;           // the HTTP status for Status, else 0
};

// What a streaming GET learns before the body.
struct StreamHead {
  long status = 0;
  std::optional<std::uint64_t> content_length = {};  // of this response's body, when stated
  std::string content_type = {};
};

struct StreamHandlers {
  // Once, with the head of the final response, before any data; an error text
  // stops the transfer as a Sink failure with that text.
  std::function<std::expected<void, std::string>(const StreamHead&)> on_head = {};
  // Each piece of the body in order; an error text stops as a Sink failure.
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> on_data = {};
  // Polled before each piece and while waiting; true stops as Cancelled.
  std::function<bool()> cancelled = {};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Any status is a reply; only a failure to get one is an error.
  [[nodiscard]] std::expected<HttpResponse, HttpError> request(const HttpRequest& request) const;

  // A GET whose body goes to the handlers as it arrives. With range_from above 0
  // the request carries "Range: bytes={range_from}-" (and no other header); the
  // caller tells 206 from 200 by the head's status. A status from 400 to 599 fails
  // as Status before on_head is called. Returns the head.
  [[nodiscard]] std::expected<StreamHead, HttpError> stream_get(
      std::string_view url, std::uint64_t range_from, const StreamHandlers& handlers) const;

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// Whether the text is an HTTP method token (RFC 9110 tchar, at least one).
[[nodiscard]] bool is_method_token(std::string_view method);

// The body as UTF-8 text, decoded with the charset named by the content type
// (UTF-8 when none is named or the name is unknown); bytes that cannot be decoded
// become U+FFFD.
[[nodiscard]] std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace sonvex_core::net

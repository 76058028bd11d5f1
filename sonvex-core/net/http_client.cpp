/*
 * Sends requests through libcurl and either gathers the reply in memory or hands it to the
 * caller's handlers piece by piece. Both ways take their configured handle from new_handle, block
 * in curl_easy_perform and read the reply's details from the handle before it is released. A
 * streaming transfer keeps its state in a local object that libcurl's write and progress callbacks
 * receive as a pointer. A callback that ends the transfer first records why, and that reason takes
 * precedence over libcurl's own code.
 */
#include "sonvex-core/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace sonvex_core::net {

namespace {

// libcurl's global state must be set up once, before any handle exists.
void init_curl_once() {
  // Threads arriving during the setup wait in call_once until it is done, so calling this again
  // from each new handle is harmless.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view ends before the literal's terminator, so a NUL byte is not found in it and is
  // refused, as are spaces, colons and bytes above 0x7f.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_value(std::string_view value) {
  // The length of 3 keeps the NUL in the search set. CR or LF would start another header line, and
  // a NUL would cut the value short once the line is passed on as a C string.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpError invalid(std::string message) { return {HttpError::Kind::Invalid, std::move(message), 0}; }

// libcurl's detailed text when it wrote one, else its text for the code.
HttpError transport(CURLcode code, const char* detail) {
  std::string message = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return {HttpError::Kind::Transport, std::move(message), static_cast<int>(code)};
}

// The settings every request shares: the protocols, TLS, the limit, redirects.
std::expected<Easy, HttpError> new_handle(const HttpClientOptions& options, std::string_view url,
                                          char* error_buffer) {
  init_curl_once();
  Easy curl(curl_easy_init());
  if (!curl) return std::unexpected(invalid("http client: cannot create a request handle"));
  CURL* h = curl.get();
  // Cleared so that transport() can tell whether libcurl wrote a text. libcurl keeps this pointer,
  // so the buffer must outlive the handle; both callers declare it first.
  error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // The temporary string supplies the terminator a view may lack; libcurl copies it, so it may go
  // at the end of the line.
  curl_easy_setopt(h, CURLOPT_URL, std::string(url).c_str());
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps libcurl from using signals for its timeouts, which would not suit a client used by
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The option is variadic and reads a long, hence the cast. A limit of zero means no time limit
  // to libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  // The first option checks the certificate chain, the second that the certificate matches the
  // host name; one does not cover the other.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.test_ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.test_ca_file->c_str());
  }
  // libcurl follows no redirect unless told to. Going past the maximum makes the transfer fail,
  // which callers see as a Transport error.
  if (options.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  return curl;
}

// Appends "Name: value"; an empty value needs libcurl's "Name;" form, since
// "Name:" would remove the header instead of sending it.
bool append_header(HeaderList& list, std::string_view name, std::string_view value) {
  const std::string line =
      value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
  // On failure the old list is untouched and still owned by the caller's pointer. On success a
  // non-empty list keeps its head, so grown may equal the pointer already held; it is released
  // first because reset would otherwise free the list it is about to own.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::string content_type_of(CURL* h) {
  char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  // The text belongs to the handle, so it is copied; it is null when the response named no type.
  return type != nullptr ? type : "";
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  // Returning anything but the number of bytes offered would make libcurl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The state of one streaming GET, seen by libcurl's callbacks.
struct Stream {
  using Clock = std::chrono::steady_clock;
  CURL* handle = nullptr;
  const StreamHandlers* handlers = nullptr;
  std::chrono::milliseconds idle_limit{0};
  curl_off_t received = 0;
  // Starts with the object, just before the transfer, so time spent connecting counts as idle time
  // too.
  Clock::time_point last_byte = Clock::now();
  bool head_given = false;
  StreamHead head;
  std::optional<HttpError> stopped;  // why a callback ended the transfer

  bool is_cancelled() const { return handlers->cancelled && handlers->cancelled(); }

  // False stops the transfer; `stopped` says why.
  bool give_head() {
    if (head_given) return true;
    // Set before anything can fail, so on_head runs at most once. After a failure a second call
    // would return true, which is why stream_get looks at `stopped` before calling this again.
    head_given = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    // Stays -1 when the length is not known, and content_length is then left empty.
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    head.content_type = content_type_of(handle);
    // Checked before on_head and before any data is passed on, so an error page never reaches the
    // handlers, for instance the text of a 416 for a range past the end.
    if (head.status >= 400 && head.status <= 599) {
      stopped = HttpError{HttpError::Kind::Status,
                          fmt::format("The requested URL returned error: {}", head.status),
                          static_cast<int>(CURLE_HTTP_RETURNED_ERROR), head.status};
      return false;
    }
    if (handlers->on_head) {
      if (auto ok = handlers->on_head(head); !ok) {
        stopped = HttpError{HttpError::Kind::Sink, ok.error(), 0};
        return false;
      }
    }
    return true;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& s = *static_cast<Stream*>(user);
    const size_t n = size * count;
    if (s.is_cancelled()) {
      s.stopped = HttpError{HttpError::Kind::Cancelled, "cancelled", 0};
      return CURL_WRITEFUNC_ERROR;
    }
    // The first piece triggers the head; later pieces pass straight through.
    if (!s.give_head()) return CURL_WRITEFUNC_ERROR;
    if (s.handlers->on_data && n > 0) {
      auto ok = s.handlers->on_data(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
      if (!ok) {
        s.stopped = HttpError{HttpError::Kind::Sink, ok.error(), 0};
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return n;
  }

  // libcurl calls this at least once a second, also while nothing arrives.
  static int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto& s = *static_cast<Stream*>(user);
    if (s.is_cancelled()) {
      s.stopped = HttpError{HttpError::Kind::Cancelled, "cancelled", 0};
      return 1;
    }
    const auto now = Clock::now();
    // The silence is measured from the last call that saw the count change. With a limit of 1500
    // ms and the last change at 1000 ms, the first call after 2500 ms stops the transfer; as calls
    // may be a second apart, the stop can come that much later.
    if (now_received != s.received) {
      s.received = now_received;
      s.last_byte = now;
    } else if (s.idle_limit.count() > 0 && now - s.last_byte > s.idle_limit) {
      s.stopped = HttpError{HttpError::Kind::Transport,
                            fmt::format("no data received for {} ms", s.idle_limit.count()),
                            static_cast<int>(CURLE_OPERATION_TIMEDOUT)};
      return 1;
    }
    return 0;
  }
};

}  // namespace

// Header names follow the same token rule, so request() uses this for them too.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  init_curl_once();
}

std::expected<HttpResponse, HttpError> HttpClient::request(const HttpRequest& request) const {
  // All checks come before the handle is made, so a refused request opens no connection.
  if (!is_method_token(request.method)) return std::unexpected(invalid("invalid HTTP method"));
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_method_token(name)) {
      return std::unexpected(invalid(fmt::format("invalid HTTP header name: {}", name)));
    }
    if (!is_header_value(value)) {
      return std::unexpected(invalid(fmt::format("invalid HTTP header value for {}", name)));
    }
    if (!append_header(headers, name, value)) return std::unexpected(invalid("out of memory"));
  }

  char error_buffer[CURL_ERROR_SIZE];
  auto curl = new_handle(options_, request.url, error_buffer);
  if (!curl) return std::unexpected(std::move(curl.error()));
  CURL* h = curl->get();
  const bool head = request.method == "HEAD";
  if (head) {
    // Changing only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty()) {
    // With an explicit size, NUL bytes in the body are sent too. libcurl does not copy the data;
    // the request outlives the blocking call, so the pointer stays valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  // Replaces only the word sent: setting a body has made libcurl choose POST, and this puts the
  // caller's method in its place.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  HttpResponse response;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    return std::unexpected(transport(code, error_buffer));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.content_type = content_type_of(h);
  if (char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    response.final_url = effective;
  }
  return response;
}

std::expected<StreamHead, HttpError> HttpClient::stream_get(std::string_view url,
                                                            std::uint64_t range_from,
                                                            const StreamHandlers& handlers) const {
  char error_buffer[CURL_ERROR_SIZE];
  auto curl = new_handle(options_, url, error_buffer);
  if (!curl) return std::unexpected(std::move(curl.error()));
  CURL* h = curl->get();
  HeaderList headers;
  if (range_from > 0) {
    // Set as a header rather than libcurl's resume option, which refuses a 200:
    // the caller decides what a server that ignores the range means.
    if (!append_header(headers, "Range", fmt::format("bytes={}-", range_from))) {
      return std::unexpected(invalid("out of memory"));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  Stream stream;
  stream.handle = h;
  stream.handlers = &handlers;
  stream.idle_limit = options_.idle_limit;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Stream::on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &stream);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Stream::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stream);
  // Progress calls are off by default; without this neither the idle limit nor a cancellation
  // during silence would be noticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(h);
  // Comes first because a stop by a callback also makes libcurl fail, with a code that says only
  // that a callback refused.
  if (stream.stopped) return std::unexpected(std::move(*stream.stopped));
  if (code != CURLE_OK) return std::unexpected(transport(code, error_buffer));
  // An empty body calls no data handler: the head still goes out once.
  if (!stream.give_head()) return std::unexpected(std::move(*stream.stopped));
  return stream.head;
}

}  // namespace sonvex_core::net

#include "sonvex-core/plugins/install/http_source.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace sonvex_core::plugins::install {
namespace {

constexpr long kMaxRedirects = 10;

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's blocking transfer. Certificates are verified against the system's
// store, or the file SSL_CERT_FILE names, the usual way to add a trust anchor.
class CurlSource final : public HttpSource {
 public:
  explicit CurlSource(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  std::expected<void, HttpGetFailure> get(std::string_view url, const HttpHeaders& headers,
                                          const HeadHandler& on_head,
                                          const BodyHandler& on_body) override {
    std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
    if (!easy)
      return std::unexpected(
          HttpGetFailure{HttpGetFailure::Stage::Request, "curl_easy_init failed"});
    std::unique_ptr<curl_slist, ListCloser> list;
    for (const auto& [name, value] : headers) {
      const std::string line = fmt::format("{}: {}", name, value);
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (grown == nullptr) {
        return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Request, "out of memory"});
      }
      (void)list.release();
      list.reset(grown);
    }
    Call call{easy.get(), on_head, on_body};
    char error[CURL_ERROR_SIZE] = {};
    const std::string target(url);
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
      curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlSource::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
      // A body of no bytes: the head still comes first.
      if (!call.head_given && !call.give_head()) {
        return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Stopped, "stopped"});
      }
      return {};
    }
    if (call.stopped)
      return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Stopped, "stopped"});
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
    return std::unexpected(HttpGetFailure{
        call.head_given ? HttpGetFailure::Stage::Body : HttpGetFailure::Stage::Request,
        std::move(text)});
  }

 private:
  struct Call {
    CURL* easy;
    const HeadHandler& on_head;
    const BodyHandler& on_body;
    bool head_given = false;
    bool stopped = false;

    bool give_head() {
      head_given = true;
      HttpHead head;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
      curl_off_t length = -1;
      if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0) {
        head.content_length = static_cast<std::uint64_t>(length);
      }
      stopped = !on_head(head);
      return !stopped;
    }
  };

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const std::size_t n = size * count;
    if (!call->head_given && !call->give_head()) return 0;
    if (!call->on_body(std::span<const char>(data, n))) {
      call->stopped = true;
      return 0;
    }
    return n;
  }

  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::expected<std::shared_ptr<HttpSource>, std::string> http_client(
    std::chrono::nanoseconds timeout) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK)
    return std::unexpected(fmt::format("http client: {}", curl_easy_strerror(init)));
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(std::string("http client: the time limit must be positive"));
  }
  return std::make_shared<CurlSource>(timeout);
}

std::expected<std::string, HttpGetFailure> get_all(HttpSource& client, std::string_view url,
                                                   std::uint64_t max_bytes) {
  std::string body;
  auto got = client.get(
      url, {}, [](const HttpHead&) { return true; },
      [&](std::span<const char> data) {
        if (body.size() + data.size() > max_bytes) return false;
        body.append(data.data(), data.size());
        return true;
      });
  if (!got) {
    if (got.error().stage == HttpGetFailure::Stage::Stopped) {
      got.error().text = fmt::format("body is larger than {} bytes", max_bytes);
    }
    return std::unexpected(std::move(got.error()));
  }
  return body;
}

}  // namespace sonvex_core::plugins::install

/*
 * Exercises the client against a local HTTPS server shared by the whole suite, and checks
 * decode_body on its own with fixed byte strings. The fixture writes a small file for the server
 * to serve and makes clients that trust the server's certificate. The tests then compare replies,
 * handler calls and error kinds with what each server path provokes, and some also read the
 * server's log to see what was actually sent.
 */
#include "sonvex-core/net/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/testing/https_server.hpp"

namespace sonvex_core::net {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;

// One server for the suite: making its certificates is the slow part.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "blob.bin", std::ios::binary) << blob_;
    shared_ = std::make_unique<testing::HttpsServer>();
    // An unavailable server is not started, and started_ stays false; SetUp tells the two cases
    // apart, skipping when it is unavailable and failing when it is available but did not start.
    if (shared_->available()) started_ = shared_->start({.root = root_});
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves. The error_code overload keeps a failed removal
    // from throwing.
    shared_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void SetUp() override {
    if (!server_.available()) GTEST_SKIP() << server_.why();
    ASSERT_TRUE(started_);
  }

  HttpClient client(HttpClientOptions options = {}) const {
    // Fills in the server's CA only when the test named none, so a case can bring one that does
    // not match.
    if (!options.test_ca_file) options.test_ca_file = server_.ca_file();
    return HttpClient(std::move(options));
  }
  nlohmann::json echo(const HttpRequest& request) const {
    auto got = client().request(request);
    EXPECT_TRUE(got) << got.error().message;
    return got ? nlohmann::json::parse(got->body) : nlohmann::json();
  }
  static std::optional<std::string> header(const nlohmann::json& echoed, std::string_view name) {
    // The echoed headers are pairs of name and value. The first exact match wins, and a missing
    // header gives nullopt, which differs from one sent empty.
    for (const auto& h : echoed["headers"]) {
      if (h[0] == name) return h[1].get<std::string>();
    }
    return std::nullopt;
  }

  static inline std::unique_ptr<testing::HttpsServer> shared_;
  static inline bool started_ = false;
  // The process id keeps test runs going on at the same time out of each other's folder.
  static inline const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("sonvex-http-root-" + std::to_string(::getpid()));
  // 20 bytes; the range and timing tests count on this length.
  static inline const std::string blob_ = "0123456789abcdefghij";
  // Not static: it is bound when each test's fixture is built, after SetUpTestSuite has filled
  // shared_.
  const testing::HttpsServer& server_ = *shared_;
};

TEST_F(HttpClientTest, AnyStatusIsAReplyWithItsBody) {
  auto got = client().request({.url = server_.url("/status/404?body=nope")});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "nope");
  EXPECT_EQ(got->content_type, "text/plain");
}

// The method goes out as written, the headers in order, the body byte for byte.
TEST_F(HttpClientTest, SendsTheRequestAsGiven) {
  // The length is given because the text holds a NUL, at which a plain C string would end.
  const std::string body("a\0b\xff", 4);
  auto echoed = echo({.method = "get",
                      .url = server_.url("/echo"),
                      .headers = {{"X-A", "1"}, {"X-B", ""}},
                      .body = body});
  EXPECT_EQ(echoed["method"], "get");
  EXPECT_EQ(header(echoed, "X-A"), "1");
  // Compares with an empty value, not nullopt: the header must arrive, which shows that the
  // "Name;" form works.
  EXPECT_EQ(header(echoed, "X-B"), "");
  auto bytes = echoed["body"].get<std::string>();  // Latin-1 code points, as UTF-8
  // Byte 0xff comes back as code point U+00FF, two bytes in UTF-8, so the four bytes sent are five
  // here.
  EXPECT_EQ(bytes, std::string("a\0b\xc3\xbf", 5));

  auto bare = echo({.method = "DELETE", .url = server_.url("/echo")});
  EXPECT_EQ(bare["method"], "DELETE");
  EXPECT_EQ(header(bare, "Content-Length"), std::nullopt);  // an empty body sends none
}

TEST_F(HttpClientTest, HeadReadsNoBody) {
  auto got = client().request({.method = "HEAD", .url = server_.url("/status/200")});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto stays = client().request({.url = server_.url("/redirect")});
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->status, 302);
  // The same address gives a 302 or the final 200 depending on the option alone.
  auto follows = client({.max_redirects = 10}).request({.url = server_.url("/redirect")});
  ASSERT_TRUE(follows);
  EXPECT_EQ(follows->status, 200);
  EXPECT_EQ(follows->body, "status 200");
}

TEST_F(HttpClientTest, FailuresCarryTheClientsText) {
  struct Case {
    const char* name;
    HttpClientOptions options;
    HttpRequest request;
    Kind kind;
    int curl_code;
    std::string text;  // a part of the message
  };
  // The file and gopher addresses pass the client's own checks and are refused by libcurl, so they
  // are Transport with a libcurl code. The last three never get that far and carry code 0. The
  // header value with CR and LF would otherwise have added a header named Y.
  const Case cases[] = {
      {"time limit",
       {.total_limit = 1s},
       {.url = server_.url("/slow?ms=4000")},
       Kind::Transport,
       CURLE_OPERATION_TIMEDOUT,
       "timed out"},
      {"untrusted certificate",
       {.test_ca_file = server_.untrusted_ca_file()},
       {.url = server_.url("/status/200")},
       Kind::Transport,
       CURLE_PEER_FAILED_VERIFICATION,
       "certificate"},
      {"local file",
       {},
       {.url = "file:///etc/hostname"},
       Kind::Transport,
       CURLE_UNSUPPORTED_PROTOCOL,
       "file"},
      {"other protocol",
       {},
       {.url = "gopher://127.0.0.1/"},
       Kind::Transport,
       CURLE_UNSUPPORTED_PROTOCOL,
       "gopher"},
      {"method",
       {},
       {.method = "GE T", .url = server_.url("/echo")},
       Kind::Invalid,
       0,
       "invalid HTTP method"},
      {"header value",
       {},
       {.url = server_.url("/echo"), .headers = {{"X", "a\r\nY: b"}}},
       Kind::Invalid,
       0,
       "invalid HTTP header value"},
      {"header name",
       {},
       {.url = server_.url("/echo"), .headers = {{"X Y", "a"}}},
       Kind::Invalid,
       0,
       "invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client(c.options).request(c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().curl_code, c.curl_code);
    EXPECT_NE(got.error().message.find(c.text), std::string::npos) << got.error().message;
  }
  EXPECT_EQ(server_.log().find("GE T"), std::string::npos);  // refused before sending
}

TEST_F(HttpClientTest, StreamsARangeAndTellsWhatCame) {
  struct Case {
    std::uint64_t from;
    long status;
    std::string data;
  };
  // Starting at 0 sends no Range header and expects the whole file with 200. Starting at 5 expects
  // 206 and the last 15 bytes, and the stated length is then 15, not 20.
  for (const auto& c : {Case{0, 200, blob_}, Case{5, 206, blob_.substr(5)}}) {
    std::string data;
    std::optional<StreamHead> head_seen;
    StreamHandlers handlers{
        .on_head = [&](const StreamHead& h) -> std::expected<void, std::string> {
          // Kept apart from the returned head, to show that the handler was called and saw the
          // same status.
          head_seen = h;
          return {};
        },
        .on_data = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
          data.append(piece.begin(), piece.end());
          return {};
        },
        .cancelled = {}};
    auto head = client().stream_get(server_.url("/files/blob.bin"), c.from, handlers);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->content_length, c.data.size());
    ASSERT_TRUE(head_seen);
    EXPECT_EQ(head_seen->status, c.status);
    EXPECT_EQ(data, c.data);
  }
  // Nothing after "range=" shows that the first request had no Range header.
  EXPECT_NE(server_.log().find("GET /files/blob.bin range=\n"), std::string::npos);
  EXPECT_NE(server_.log().find("GET /files/blob.bin range=bytes=5-\n"), std::string::npos);
}

TEST_F(HttpClientTest, StreamFailuresSayWhy) {
  auto failing = [](std::string message) {
    // Takes any arguments, so one helper serves as both on_head and on_data.
    return [message](auto&&...) -> std::expected<void, std::string> {
      return std::unexpected(message);
    };
  };
  struct Case {
    const char* name;
    std::string path;
    StreamHandlers handlers;
    Kind kind;
    int curl_code;
  };
  // Most cases leave some or all handlers unset, which the client must accept. Only the status and
  // libcurl failures carry a code; a stop asked for by a handler has 0, although libcurl itself
  // fails there too.
  const Case cases[] = {
      {"status", "/files/missing.bin", {}, Kind::Status, CURLE_HTTP_RETURNED_ERROR},
      {"range past the end", "/files/blob.bin", {}, Kind::Status, CURLE_HTTP_RETURNED_ERROR},
      {"cut short", "/drop/4/files/blob.bin", {}, Kind::Transport, CURLE_PARTIAL_FILE},
      {"cancelled", "/files/blob.bin", {.cancelled = [] { return true; }}, Kind::Cancelled, 0},
      {"head refused", "/files/blob.bin", {.on_head = failing("no room")}, Kind::Sink, 0},
      {"data refused", "/files/blob.bin", {.on_data = failing("disk full")}, Kind::Sink, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 lies beyond the 20-byte file; the other cases start at the beginning.
    const std::uint64_t from = std::string_view(c.name) == "range past the end" ? 100 : 0;
    auto got = client().stream_get(server_.url(c.path), from, c.handlers);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    EXPECT_EQ(got.error().curl_code, c.curl_code);
  }
}

// The inactivity limit ends a transfer that goes silent, not one that is slow but
// steady; the total limit stays the outer bound.
TEST_F(HttpClientTest, TheInactivityLimitEndsOnlyASilentTransfer) {
  // The total limit is far away, so only the idle limit can end the stalled transfer within its
  // time; the exact message below confirms which one did.
  auto impatient = client({.total_limit = 60s, .idle_limit = 1500ms});
  auto stalled = impatient.stream_get(server_.url("/stall/4/files/blob.bin"), 0, {});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Kind::Transport);
  EXPECT_EQ(stalled.error().message, "no data received for 1500 ms");

  // 20 bytes 150 ms apart: three seconds in all, twice the limit.
  std::string body;
  StreamHandlers collect;
  collect.on_data = [&](std::span<const std::uint8_t> data) -> std::expected<void, std::string> {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  };
  // Each piece restarts the idle clock, so gaps of 150 ms never come near 1500 ms.
  auto steady = impatient.stream_get(server_.url("/trickle/150/files/blob.bin"), 0, collect);
  ASSERT_TRUE(steady) << steady.error().message;
  EXPECT_EQ(body, blob_);

  // A refused range must still be reported as its status with an idle limit set.
  auto past_end = impatient.stream_get(server_.url("/files/blob.bin"), 100, {});
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().status, 416);
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttp) {
  // The same host and port as the other tests, with only the scheme changed, so the refusal is due
  // to the scheme.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + "/status/200";
  auto refused = client({.https_only = true}).request({.url = plain});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().curl_code, CURLE_UNSUPPORTED_PROTOCOL) << refused.error().message;
  EXPECT_TRUE(client({.https_only = true}).request({.url = server_.url("/status/200")}));
}

TEST(DecodeBody, UsesTheNamedCharsetAndReplacesWhatDoesNotDecode) {
  struct Case {
    std::string_view body;
    std::string_view content_type;
    std::string_view text;
  };
  // Literals such as "a\xff" "b" are split because a hex escape would swallow the b as another
  // digit. The cases cover a quoted name in mixed case, no charset, an unknown one and a byte
  // outside us-ascii. The last is a cut-off UTF-8 sequence, whose two bytes become a single
  // U+FFFD.
  const Case cases[] = {
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"caf\xe9", "text/plain;Charset=\"latin1\"", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "application/json", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "",
       "a\xef\xbf\xbd"
       "b"},
      {"a\xff"
       "b",
       "text/plain; charset=no-such-set",
       "a\xef\xbf\xbd"
       "b"},
      {"a\x80"
       "b",
       "text/plain; charset=us-ascii",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "text/plain; charset=utf-8", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_body(c.body, c.content_type), c.text);
  }
}

// Feeds decode_body the content type the server really sent, joining the two halves tested
// separately above.
TEST_F(HttpClientTest, BodiesOfOtherCharsetsDecode) {
  auto got = client().request({.url = server_.url("/latin1")});
  ASSERT_TRUE(got);
  EXPECT_EQ(decode_body(got->body, got->content_type), "caf\xc3\xa9");
}

}  // namespace
}  // namespace sonvex_core::net

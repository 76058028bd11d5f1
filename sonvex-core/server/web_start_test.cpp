// Web mode's start and stop over the whole server, on loopback: the HTTPS listeners,
// the announcement and the handle's status. The routes and the browser sessions are
// driven from outside by the command-line tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/lifecycle.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-core/transport/web.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::server {
namespace {

using namespace std::chrono_literals;

// Whether a TCP connection to the address and port is accepted.
bool accepts(const char* address, std::uint16_t port) {
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // Stays -1 unless connect succeeds, so a refused connection reads as false.
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the calls and keeps the last web bind address and port. The registration it returns
// points at the fake itself, hence the deleter that does nothing. The address and port are not
// atomic, so tests read them after the start has returned.
class WebAnnouncer final : public ServiceAnnouncer {
 public:
  std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>
  register_audio_service(std::string_view, std::uint16_t) override {
    // Web mode must not come here; the counter lets a test prove it.
    audio_registered.fetch_add(1);
    return std::unexpected(std::string("not in web mode"));
  }
  std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string> register_web_service(
      std::string_view bind, std::uint16_t port) override {
    web_registered.fetch_add(1);
    last_bind = std::string(bind);
    last_port = port;
    // Any non-null pointer stands for a registration; the type stays opaque here.
    return std::shared_ptr<discovery::ServiceRegistration>(
        reinterpret_cast<discovery::ServiceRegistration*>(this), [](auto*) {});
  }
  void unregister_service(std::shared_ptr<discovery::ServiceRegistration>) override {
    unregistered.fetch_add(1);
  }
  std::atomic<int> audio_registered{0}, web_registered{0}, unregistered{0};
  std::string last_bind;
  std::uint16_t last_port = 0;
};

// Runs the real service and audio thread against a null output, a recording sink and a private
// configuration directory. Member order matters: state_ is built from sink_ and null_audio_, and
// options_ from announcer_ and null_audio_, so those must be declared first.
class WebStartTest : public runtime::testing::RuntimeTest {
 protected:
  // Runs the start coroutine to its answer. The options are shared by start and stop, so both
  // reach the same announcer.
  ServiceAnswer start(std::uint16_t port, const char* bind = "127.0.0.1") {
    return run(ServerService::start(state_, port, "web", bind, std::nullopt, options_));
  }
  ServiceAnswer stop() { return run(ServerService::stop(state_, options_)); }
  // Copies the shared pointer out under the lock; a test can go on asking the handle after a stop
  // has emptied the slot.
  std::shared_ptr<transport::WebServerHandle> handle() {
    return state_->web_server().with_lock([](auto& slot) { return slot; });
  }

  // Declared first, so it is in place before the server state is created and is destroyed after
  // it.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
  std::shared_ptr<sonvex_audio::engine::DeviceBackend> null_audio_ =
      sonvex_audio::engine::make_null_backend();
  std::shared_ptr<ServerState> state_ = [this] {
    ServerStateOptions options;
    options.output.backend = null_audio_;
    return ServerState::create(sink_, std::make_shared<plugins::NullFrontendServices>(),
                               std::nullopt, std::move(options));
  }();
  std::shared_ptr<WebAnnouncer> announcer_ = std::make_shared<WebAnnouncer>();
  // The real audio thread on the null output.
  ServiceOptions options_{announcer_, nullptr, null_audio_, {}};
};

TEST_F(WebStartTest, ServesAnnouncesAndStopsCleanly) {
  const auto port = transport::testing::free_port_pair();
  // The answer is an expected: comparing it with the text fails on an error answer as well as on
  // different words.
  ASSERT_EQ(start(port), fmt::format("Web server started on port {}", port));
  EXPECT_FALSE(
      capture_.matching(fmt::format("[Server] web server started on port {}", port)).empty());
  EXPECT_FALSE(
      capture_.matching(fmt::format("Web server listening on https://127.0.0.1:{}", port)).empty());
  EXPECT_EQ(announcer_->web_registered, 1);
  EXPECT_EQ(announcer_->audio_registered, 0);
  EXPECT_EQ(announcer_->last_bind, "127.0.0.1");
  EXPECT_EQ(announcer_->last_port, port);
  // The first start writes the certificate into the scoped directory.
  EXPECT_TRUE(std::filesystem::exists(config_.dir() / "web_cert" / "cert.pem"));

  // Held across the stop below, to show that the handle itself reports not running and no clients,
  // besides the slot being empty.
  auto web = handle();
  ASSERT_TRUE(web);
  EXPECT_TRUE(transport::web::is_running(*web));
  EXPECT_EQ(transport::web::web_client_count(*web), 0u);
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("::1", port)) << "no companion for a specific address";

  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
  EXPECT_FALSE(transport::web::is_running(*web));
  EXPECT_EQ(transport::web::web_client_count(*web), 0u);
  EXPECT_FALSE(handle());
  // Matches the single web registration, so the stop withdrew the announcement.
  EXPECT_EQ(announcer_->unregistered, 1);
  EXPECT_FALSE(accepts("127.0.0.1", port));
  // The stop must end the tasks by itself; this log line would mean that it gave up waiting for
  // one.
  EXPECT_TRUE(capture_.matching("network task did not stop in time").empty());

  // A second session over the same state gets the same certificate and a new service.
  const auto cert_file = config_.dir() / "web_cert" / "cert.pem";
  // Read before the second start, so that a rewritten certificate would show as different bytes.
  const auto cert = read_file(cert_file);
  ASSERT_EQ(start(port), fmt::format("Web server started on port {}", port));
  EXPECT_EQ(read_file(cert_file), cert);
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
}

TEST_F(WebStartTest, TheAnyAddressGetsAnIpv6Companion) {
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port, "0.0.0.0"));
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_TRUE(accepts("::1", port));
  EXPECT_FALSE(
      capture_.matching(fmt::format("Web server listening on https://[::]:{} (IPv6)", port))
          .empty());
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
  // The stop has to close the companion too, not only the IPv4 listener.
  EXPECT_FALSE(accepts("::1", port));
}

TEST_F(WebStartTest, AnInvalidAllowedOriginFailsTheStartAndNothingListens) {
  // An ofstream does not create missing directories, so the directory must exist before the file
  // is written.
  std::filesystem::create_directories(config_.dir());
  // The trailing slash is a path, which makes the entry invalid. The temporary stream closes at
  // the end of the statement, so the file is complete before the start reads it.
  std::ofstream(config_.dir() / "server.json") << R"({"webAllowedOrigins": ["https://pc.lan/"]})";
  const auto port = transport::testing::free_port_pair();
  auto failed = start(port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to start web server: invalid webAllowedOrigins entry 'https://pc.lan/': "
            "expected a canonical HTTP(S) origin, such as https://sonvex-pc.lan (no path, "
            "credentials or wildcard)");
  // The origin is checked before the launch, so no listener, handle or announcement may be left.
  EXPECT_FALSE(accepts("127.0.0.1", port));
  EXPECT_FALSE(handle());
  EXPECT_EQ(announcer_->web_registered, 0);
  // The failed start must not leave the life cycle at Running, or this stop would succeed.
  EXPECT_EQ(stop(), std::unexpected(std::string("Server is not running")));
}

TEST_F(WebStartTest, APortInUseFailsWithTheBindError) {
  // Another socket listens on the exact address and port the server will ask for, so its bind
  // fails with the system's "Address already in use".
  const auto port = transport::testing::free_port_pair();
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The answer is kept and checked only after the socket is closed: a failing assertion then leaks
  // nothing, and the port is free for the retry.
  auto failed = start(port);
  ::close(taken);
  ASSERT_FALSE(failed);
  // The prefix comes from start_web, the rest from the launch, which names the address and port it
  // could not bind.
  EXPECT_EQ(failed.error(), fmt::format("Failed to start web server: Web server bind error: "
                                        "Address already in use (TCP 127.0.0.1:{})",
                                        port));
  // The start let its audio sender go first, so a retry works at once.
  EXPECT_EQ(start(port), fmt::format("Web server started on port {}", port));
  // Shows that the retry reached Running, since a stop without a running session answers with an
  // error.
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
}

}  // namespace
}  // namespace sonvex_core::server

// What a serving process lets its children inherit: nothing. Every descriptor the
// server opens (listeners, accepted connections, UDP, certificate and settings files)
// is close-on-exec, and a child started while a phone streams holds none of them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-log/sink.hpp"

extern char** environ;

namespace sonvex_core::server {
namespace {

using namespace std::chrono_literals;

// This process's descriptors and what each refers to ("socket:[123]", a path).
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) fds[std::stoi(entry.path().filename().string())] = target.string();
  }
  return fds;
}

// The open flags the kernel reports for fd (octal in fdinfo), or -1.
long fd_flags(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return std::stol(octal, nullptr, 8);
    }
  }
  return -1;
}

// What a child started now holds: /bin/sh lists the targets of its own descriptors.
std::set<std::string> child_descriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done",
                        nullptr};
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; rc == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  std::set<std::string> targets;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) targets.insert(line);
  return targets;
}

constexpr long kCloexec = 02000000;  // O_CLOEXEC in fdinfo's octal flags

class Descriptors : public runtime::testing::RuntimeTest {
 protected:
  ServiceAnswer start(std::uint16_t port, const char* mode) {
    return run(ServerService::start(state_, port, mode, "127.0.0.1", std::nullopt, options_));
  }
  ServiceAnswer stop() { return run(ServerService::stop(state_, options_)); }

  // Every descriptor opened since the test began is close-on-exec, and a child
  // started now holds none of them.
  void expect_none_inherited(const char* when) {
    SCOPED_TRACE(when);
    const auto now = open_descriptors();
    std::map<int, std::string> fresh;
    for (const auto& [fd, target] : now) {
      auto old = before_.find(fd);
      if (fd > 2 && (old == before_.end() || old->second != target)) fresh[fd] = target;
    }
    int sockets = 0;
    for (const auto& [fd, target] : fresh) {
      sockets += target.starts_with("socket:");
      const long flags = fd_flags(fd);
      if (flags < 0) continue;  // closed meanwhile
      EXPECT_TRUE(flags & kCloexec)
          << "fd " << fd << " (" << target << ") flags " << std::oct << flags;
    }
    EXPECT_GE(sockets, 3) << "listeners and a connection were expected";
    const auto held = child_descriptors();
    EXPECT_FALSE(held.empty()) << "the child listed nothing";
    std::set<std::string> old_targets;
    for (const auto& [fd, target] : before_) old_targets.insert(target);
    for (const auto& [fd, target] : fresh) {
      // A path the test process had open already (its /dev/null) says nothing.
      if (target.starts_with("socket:") || !old_targets.contains(target)) {
        EXPECT_FALSE(held.contains(target)) << "the child holds fd " << fd << " (" << target << ")";
      }
    }
  }

  const std::map<int, std::string> before_ = open_descriptors();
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
  // No announcer (nothing goes to the host's network); the real audio thread on the
  // null output.
  ServiceOptions options_{nullptr, nullptr, null_audio_, {}};
};

TEST_F(Descriptors, NoneReachesAChildInAnyMode) {
  const auto port = transport::testing::free_port_pair();
  ASSERT_EQ(start(port, "wifi"), fmt::format("Server started on port {}", port));
  {
    transport::testing::TonePhone phone(port, 440.0, 0.3f);
    ASSERT_TRUE(phone.streaming());
    ASSERT_TRUE(sink_->wait_for<session::calls::DeviceConnected>(10s));
    expect_none_inherited("wifi, a phone streaming");
  }
  ASSERT_EQ(stop(), ServiceAnswer("Server stopped"));

  ASSERT_EQ(start(port, "web"), fmt::format("Web server started on port {}", port));
  // A browser that connected and has not finished its handshake yet.
  transport::testing::LoopbackPhone browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(runtime::testing::poll_until([&] {
    int sockets = 0;
    for (const auto& [fd, target] : open_descriptors()) sockets += target.starts_with("socket:");
    int before = 0;
    for (const auto& [fd, target] : before_) before += target.starts_with("socket:");
    return sockets >= before + 3;  // the listener, the browser and its accepted end
  }));
  expect_none_inherited("web, a browser connected");
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
}

}  // namespace
}  // namespace sonvex_core::server

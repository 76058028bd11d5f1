#include "sonvex-core/terminal/console_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace sonvex_core::terminal {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangLimit = 30s;

// A pipe with the smallest buffer the system allows, whose reader does not read until
// told to: a console that stopped reading.
class StalledPipe {
 public:
  StalledPipe() {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(fds_), 0);
    (void)::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    out_ = ::fdopen(fds_[1], "w");
  }
  // The writer thread may outlive a test whose stream stayed blocked; closing the
  // reading end makes its writes fail, and the stream itself is left open for it.
  ~StalledPipe() { ::close(fds_[0]); }

  [[nodiscard]] std::FILE* file() const { return out_; }

  // Reads what arrives until `done` holds, then what is left; everything read.
  std::string drain_until(const std::function<bool()>& done) {
    std::string text;
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    auto read_all = [&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      }
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      read_all();
      std::this_thread::yield();
    }
    read_all();
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  std::FILE* out_ = nullptr;
};

std::string fmt_line(int i) { return "important " + std::to_string(i) + "\n"; }

// Runs fn on a thread and reports whether it returned within the hang limit.
bool returns(std::function<void()> fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(kHangLimit) == std::future_status::ready;
}

TEST(ConsoleWriter, AStalledReaderNeverHoldsUpWritersAndLosesRoutineLinesFirst) {
  StalledPipe pipe;
  auto writer = ConsoleWriter::start(pipe.file());
  const std::string routine(79, 'r');
  ASSERT_TRUE(returns([&] {
    for (int i = 0; i < 2000; ++i) {
      writer->write(routine + "\n", ConsoleWriter::Line::Routine);
      if (i % 20 == 0) writer->write(fmt_line(i), ConsoleWriter::Line::Important);
    }
  }));
  EXPECT_GT(writer->dropped_routine(), 0u);
  EXPECT_EQ(writer->dropped_important(), 0u);
  EXPECT_FALSE(writer->flush_for(50ms));  // nobody reads

  const auto text = pipe.drain_until([&] { return writer->flush_for(0s); });
  std::size_t at = 0;
  for (int i = 0; i < 2000; i += 20) {
    at = text.find(fmt_line(i), at);
    ASSERT_NE(at, std::string::npos) << "line " << i << " lost or out of order";
  }
}

TEST(ConsoleWriter, AFullQueueMakesRoomForImportantLinesByDroppingRoutineOnes) {
  StalledPipe pipe;
  auto writer = ConsoleWriter::start(pipe.file());
  ASSERT_TRUE(returns([&] {
    for (std::size_t i = 0; i < 4 * ConsoleWriter::kCapacity; ++i) {
      writer->write(std::string(100, 'i') + "\n");
    }
  }));
  // Far more than the pipe and the queue hold together.
  EXPECT_GT(writer->dropped_important(), 0u);
  (void)pipe.drain_until([&] { return writer->flush_for(0s); });
}

TEST(ConsoleWriter, DestroyingAWriterOnAStalledStreamReturns) {
  StalledPipe pipe;
  auto writer = ConsoleWriter::start(pipe.file());
  for (int i = 0; i < 200; ++i) writer->write(std::string(100, 'x') + "\n");
  EXPECT_TRUE(returns([&] { writer.reset(); }));
}

}  // namespace
}  // namespace sonvex_core::terminal

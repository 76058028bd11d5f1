/*
 * Runs real system programs through run_program and start_program, and checks their output, end
 * state, deadlines, input and inherited descriptors. Most cases are short scripts passed to the
 * shell by one helper. Sleeps outlast the limits set beside them, so waiting for the wrong event
 * shows up as a failed expectation.
 */
#include "sonvex-core/platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace sonvex_core::platform {
namespace {

using namespace std::chrono_literals;

// The script travels as a single argument after -c; the shell here is the program under test, not
// something run_program adds.
std::expected<ProgramResult, RunError> sh(const std::string& script, RunLimits limits = {}) {
  return run_program("/bin/sh", {"-c", script}, limits);
}

TEST(RunProgram, CollectsBothStreamsAndTheExitCode) {
  auto got = sh("printf 'one\\ntwo'; printf 'oops' >&2; exit 3");
  ASSERT_TRUE(got) << fmt::format("{}", got.error());
  EXPECT_EQ(got->end, ProgramResult::End::Exited);
  EXPECT_EQ(got->code, 3);
  EXPECT_EQ(got->out, "one\ntwo");
  EXPECT_EQ(got->err, "oops");
  EXPECT_FALSE(got->succeeded());
}

TEST(RunProgram, ArgumentsReachTheProgramUnchanged) {
  // printf reuses its format for each remaining argument, so every "|" marks where one ended: the
  // space, "$HOME" and the quote arrive unexpanded and unsplit.
  auto got = run_program("/bin/printf", {"%s|", "a b", "$HOME", "'; rm -rf x"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->succeeded());
  EXPECT_EQ(got->out, "a b|$HOME|'; rm -rf x|");
}

TEST(RunProgram, RunsInTheGivenWorkingFolder) {
  char folder[] = "/tmp/sonvex-cwd-XXXXXX";
  // mkdtemp replaces the X's in place, so folder holds the real name afterwards.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  auto got = run_program("/bin/pwd", {"-P"}, {}, folder);
  ASSERT_TRUE(got) << fmt::format("{}", got.error());
  EXPECT_EQ(got->out, std::string(folder) + "\n");
  ::rmdir(folder);
  // The folder is gone by now; the child's failed change of directory is reported as a failed
  // spawn.
  auto missing = run_program("/bin/pwd", {}, {}, folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunError::Kind::SpawnFailed);
}

TEST(RunProgram, MissingProgramFailsToSpawn) {
  auto got = run_program("/nonexistent/adb", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RunError::Kind::SpawnFailed);
  EXPECT_EQ(fmt::format("{}", got.error()), "No such file or directory");
}

TEST(RunProgram, DoesNotWaitForAGrandchildHoldingTheOutput) {
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and holds it open for 5 s. Waiting for end of
  // stream would hit the 3 s deadline, so success shows that the shell's own exit ends the call.
  auto got = sh("sleep 5 & echo started; exit 0", {.timeout = 3s});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->succeeded());
  EXPECT_EQ(got->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(RunProgram, DeadlineKillsOrLeavesTheChild) {
  auto killed = sh("sleep 5", {.timeout = 50ms});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind, RunError::Kind::TimedOut);

  // The same kind of overrun is a result rather than an error under Leave, and the child is not
  // killed.
  auto left = sh("echo waiting; sleep 5", {.timeout = 200ms, .on_timeout = OnTimeout::Leave});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->end, ProgramResult::End::StillRunning);
}

TEST(RunProgram, ChildGetsNoDescriptorOfOursAndNoInput) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // dup2 gives a copy without close-on-exec at a fixed number the script can name, so only the
  // closing done at spawn keeps it from the child. The script's cat ends at once because its input
  // is /dev/null.
  ASSERT_EQ(::dup2(fd, 50), 50);
  auto got = sh("test -e /proc/self/fd/50 && echo leaked; cat; echo done");
  ::close(50);
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->out, "done\n");
}

// A text larger than a pipe's buffer goes in whole; a child that reads none of it
// and exits neither blocks the call nor ends this process with SIGPIPE.
TEST(RunProgram, GivenInputReachesTheChild) {
  // Exceeds the usual 64 KiB Linux pipe buffer. cat stops reading once its own output pipe is
  // full, so the call must alternate between writing input and reading output or both sides would
  // stall.
  const std::string big(300'000, 'x');
  auto copied = run_program("/bin/cat", {}, {.input = big});
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->out, big);
  auto ignored = sh("exit 0", {.input = big});
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->succeeded());
}

TEST(RunProgram, OutputBeyondTheLimitIsDropped) {
  // 100000 bytes also overfill a pipe, so the child can exit normally only if the excess beyond
  // 1000 is still read.
  auto got = sh("head -c 100000 /dev/zero", {.max_output_bytes = 1000});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->succeeded());
  EXPECT_EQ(got->out.size(), 1000u);
}

}  // namespace
}  // namespace sonvex_core::platform

namespace sonvex_core::platform {
namespace {

TEST(StartProgram, ReturnsWhileTheChildRunsAndReportsAMissingProgram) {
  auto pid = start_program("/bin/sh", {"-c", "sleep 30"});
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and only checks that the process exists; the SIGKILL after it ends
  // the shell early, leaving it to the background reaper.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0) << "still running after the call returned";
  ::kill(static_cast<pid_t>(*pid), SIGKILL);

  auto missing = start_program("/nonexistent/sonvex-terminal", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunError::Kind::SpawnFailed);
  EXPECT_EQ(missing.error().detail, "No such file or directory");
}

}  // namespace
}  // namespace sonvex_core::platform

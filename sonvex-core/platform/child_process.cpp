#include "sonvex-core/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "sonvex-audio/thread/named_thread.hpp"

extern char** environ;

namespace sonvex_core::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::generic_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Owns the spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Spawns program with stdin from /dev/null (unless the caller redirected it),
// nothing of ours open beyond the standard streams and default signal handling;
// the caller adds its own redirections to setup first. Returns posix_spawn's code.
int spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
          SpawnSetup& setup, pid_t& pid, bool own_stdin = false) {
  if (!own_stdin) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Sockets and files of the server must not live on in a browser it starts.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> arg_copies = args;
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(),
                       environ);
}

// Appends what is readable now; false once the stream has ended.
bool drain(int fd, std::string& into, std::size_t limit) {
  std::array<char, 4096> buf;
  while (true) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      auto keep = std::min(static_cast<std::size_t>(n), limit - std::min(limit, into.size()));
      into.append(buf.data(), keep);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A reaper the system refuses to start leaves a zombie, not an exception out of
// run_program.
void reap_later(pid_t pid) {
  auto reaper = sonvex_audio::thread::NamedThread::start("sonvex-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) reaper->detach();
}

}  // namespace

std::expected<ProgramResult, RunError> run_program(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const RunLimits& limits,
                                                   const std::filesystem::path& working_dir) {
  auto spawn_failed = [](std::string text) {
    return std::unexpected(RunError{RunError::Kind::SpawnFailed, std::move(text)});
  };
  auto out_pipe = make_pipe();
  if (!out_pipe) return spawn_failed(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return spawn_failed(err_pipe.error());

  std::optional<Pipe> in_pipe;
  if (limits.input) {
    auto made = make_pipe();
    if (!made) return spawn_failed(made.error());
    in_pipe = std::move(*made);
  }

  SpawnSetup setup;
  if (in_pipe) posix_spawn_file_actions_adddup2(&setup.actions, in_pipe->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), STDERR_FILENO);
  if (!working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());
  }
  pid_t pid = 0;
  int rc = spawn(program, args, setup, pid, in_pipe.has_value());
  if (rc != 0) return spawn_failed(errno_text(rc));
  out_pipe->write.reset();
  err_pipe->write.reset();
  // The input goes in as the child takes it, between the reads of its output.
  std::string_view input_left;
  if (in_pipe) {
    in_pipe->read.reset();
    ::fcntl(in_pipe->write.get(), F_SETFL, ::fcntl(in_pipe->write.get(), F_GETFL) | O_NONBLOCK);
    input_left = *limits.input;
  }
  auto feed_input = [&] {
    if (!in_pipe || in_pipe->write.get() < 0) return;
    // A child that closed its input must not end this process with SIGPIPE: the
    // signal is blocked for the write and a pending one taken back.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    bool broken = false;
    while (!input_left.empty()) {
      auto n = ::write(in_pipe->write.get(), input_left.data(), input_left.size());
      if (n > 0) {
        input_left.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      broken = true;  // the child closed its input: the rest is not wanted
      break;
    }
    if (broken) {
      const timespec now{};
      while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (broken || input_left.empty()) in_pipe->write.reset();
  };
  for (int fd : {out_pipe->read.get(), err_pipe->read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ProgramResult result;
  bool out_open = true;
  bool err_open = true;
  const auto deadline = Clock::now() + limits.timeout;
  while (true) {
    feed_input();
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == ECHILD) {
      // Someone else reaped it (SIGCHLD ignored): the outcome is unknown.
      return spawn_failed("the child's exit status was lost");
    }
    if (done == pid) {
      if (out_open) drain(out_pipe->read.get(), result.out, limits.max_output_bytes);
      if (err_open) drain(err_pipe->read.get(), result.err, limits.max_output_bytes);
      if (WIFEXITED(status)) {
        result.end = ProgramResult::End::Exited;
        result.code = WEXITSTATUS(status);
      } else {
        result.end = ProgramResult::End::Signalled;
        result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      return result;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      if (limits.on_timeout == OnTimeout::Kill) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(RunError{RunError::Kind::TimedOut, {}});
      }
      reap_later(pid);
      result.end = ProgramResult::End::StillRunning;
      return result;
    }
    // Wake for output, and at least every 10 ms to notice the exit of a child
    // whose pipes a grandchild keeps open. Closed streams are left out (-1).
    std::array<pollfd, 2> fds{{{out_open ? out_pipe->read.get() : -1, POLLIN, 0},
                               {err_open ? err_pipe->read.get() : -1, POLLIN, 0}}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left + 1, 10))) < 0) {
      fds[0].revents = fds[1].revents = 0;
    }
    if (out_open && fds[0].revents)
      out_open = drain(out_pipe->read.get(), result.out, limits.max_output_bytes);
    if (err_open && fds[1].revents)
      err_open = drain(err_pipe->read.get(), result.err, limits.max_output_bytes);
  }
}

std::expected<std::uint32_t, RunError> start_program(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  SpawnSetup setup;
  pid_t pid = 0;
  if (int rc = spawn(program, args, setup, pid); rc != 0) {
    return std::unexpected(RunError{RunError::Kind::SpawnFailed, errno_text(rc)});
  }
  reap_later(pid);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace sonvex_core::platform

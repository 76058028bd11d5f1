/*
 * Checks the order of the scheduling steps twice: with every step scripted, and with the real
 * rtkit client against a fake service on a private bus. In the scripted part a Script says which
 * steps succeed, scripted() turns it into SchedulingCalls that record what was called, and a table
 * compares both the grant and the exact call order. Two log tests reuse the same scripts. In the
 * bus part FakeRtkit starts the service, SystemBusOverride points the client at it, and
 * ask_on_a_thread makes the request on a thread of its own. Those tests are skipped when the
 * service does not become ready.
 */
#include "sonvex-audio/thread/realtime_priority.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-log/sink.hpp"

// Handed to the spawned process, so it starts with this process's environment.
extern char** environ;

namespace sonvex_audio::thread {
namespace {

using namespace std::chrono_literals;
using Kind = SchedulingGrant::Kind;
using Via = SchedulingGrant::Via;

// The system's text for EPERM, "Operation not permitted", is what the log test expects to find.
std::error_code denied() { return {EPERM, std::system_category()}; }

// An rtkit that answers from fields and counts what it was asked.
struct ScriptedRtkit final : Rtkit {
  std::int64_t max_priority = 20;
  std::int64_t min_nice = -15;
  bool refuse_realtime = false;
  bool refuse_nice = false;
  // Points at the test's record and not at one of its own, because connect_rtkit hands out a copy
  // of this object. scripted() sets it before a call can use it.
  std::vector<std::string>* calls = nullptr;

  std::expected<std::int64_t, std::string> property(std::string_view name) override {
    if (name == "MaxRealtimePriority") return max_priority;
    if (name == "MinNiceLevel") return min_nice;
    if (name == "RTTimeUSecMax") return 200000;
    return std::unexpected(std::string("no such property"));
  }
  std::expected<void, std::string> make_thread_realtime(std::uint64_t tid,
                                                        std::uint32_t priority) override {
    // Recorded before the refusal is decided, so a refused request shows up in the expected calls
    // too.
    calls->push_back("realtime " + std::to_string(tid) + " " + std::to_string(priority));
    if (refuse_realtime) return std::unexpected(std::string("not allowed"));
    return {};
  }
  std::expected<void, std::string> make_thread_high_priority(std::uint64_t tid,
                                                             std::int32_t nice) override {
    calls->push_back("nice " + std::to_string(tid) + " " + std::to_string(nice));
    if (refuse_nice) return std::unexpected(std::string("not allowed"));
    return {};
  }
};

// Every step scripted: which succeed, and a record of the calls in order.
struct Script {
  bool rtkit_answers = false;
  ScriptedRtkit rtkit{};
  bool rttime_ok = true;
  bool scheduler_ok = false;
  std::uint64_t rtprio_limit = 0;  // a scheduler call at or below this priority succeeds
  bool nice_ok = false;
};

// The lambdas keep references to s and calls, so both must outlive the returned object.
SchedulingCalls scripted(Script& s, std::vector<std::string>& calls) {
  s.rtkit.calls = &calls;
  SchedulingCalls c;
  c.thread_id = [] { return std::uint64_t{4242}; };
  c.connect_rtkit = [&]() -> std::expected<std::unique_ptr<Rtkit>, std::string> {
    calls.push_back("connect");
    if (!s.rtkit_answers) return std::unexpected(std::string("no system bus"));
    // The request takes ownership of the connection it gets, so it receives a copy; the copy still
    // writes to the same record through its pointer.
    return std::make_unique<ScriptedRtkit>(s.rtkit);
  };
  c.limit_realtime_time = [&](std::uint64_t usec) -> std::expected<void, std::error_code> {
    calls.push_back("rttime " + std::to_string(usec));
    if (!s.rttime_ok) return std::unexpected(denied());
    return {};
  };
  c.set_realtime = [&](int priority) -> std::expected<void, std::error_code> {
    calls.push_back("sched " + std::to_string(priority));
    // With rtprio_limit 1, the call for 3 is refused and the call for 1 succeeds, as under a real
    // limit.
    if (s.scheduler_ok ||
        (priority > 0 && static_cast<std::uint64_t>(priority) <= s.rtprio_limit)) {
      return {};
    }
    return std::unexpected(denied());
  };
  c.realtime_priority_limit = [&] { return s.rtprio_limit; };
  c.set_nice = [&](std::uint64_t tid, int nice) -> std::expected<void, std::error_code> {
    calls.push_back("setpriority " + std::to_string(tid) + " " + std::to_string(nice));
    if (!s.nice_ok) return std::unexpected(std::error_code(EACCES, std::system_category()));
    return {};
  };
  return c;
}

// One table row: the role and script going in, then the expected grant and the expected calls in
// order.
struct Case {
  const char* name;
  ThreadRole role;
  Script script;
  Kind kind;
  Via via;
  int priority;
  std::vector<std::string> calls;
};

// Lets a table row start from the defaults, where every source of priority refuses, and name just
// what differs.
Script with(auto&& edit) {
  Script s;
  edit(s);
  return s;
}

// Ordered roughly as the request falls: rtkit, the scheduler, the nice value, nothing. The thread
// id in the expected calls is the fixed 4242 from scripted().
const Case kCases[] = {
    {"RtkitFirst",
     ThreadRole::Stream,
     with([](Script& s) { s.rtkit_answers = true; }),
     Kind::Realtime,
     Via::Rtkit,
     3,
     {"connect", "rttime 200000", "realtime 4242 3"}},
    {"RtkitCeilingLowersThePriority",
     ThreadRole::Stream,
     with([](Script& s) {
       s.rtkit_answers = true;
       // Stream wants 3, so a ceiling of 2 must show in the request itself and in the grant.
       s.rtkit.max_priority = 2;
     }),
     Kind::Realtime,
     Via::Rtkit,
     2,
     {"connect", "rttime 200000", "realtime 4242 2"}},
    {"NoRtkitTakesTheScheduler",
     ThreadRole::Output,
     with([](Script& s) { s.scheduler_ok = true; }),
     Kind::Realtime,
     Via::Scheduler,
     2,
     {"connect", "sched 2"}},
    {"RttimeRefusedSkipsRtkit",
     ThreadRole::Audio,
     with([](Script& s) {
       s.rtkit_answers = true;
       // Without the time limit rtkit must not be asked, so no "realtime" entry follows "rttime"
       // in the expected calls.
       s.rttime_ok = false;
       s.scheduler_ok = true;
     }),
     Kind::Realtime,
     Via::Scheduler,
     1,
     {"connect", "rttime 200000", "sched 1"}},
    {"RtprioLimitIsUsed",
     ThreadRole::Stream,
     with([](Script& s) { s.rtprio_limit = 1; }),
     Kind::Realtime,
     Via::Scheduler,
     1,
     {"connect", "sched 3", "sched 1"}},
    {"NiceWhenRealTimeIsRefused",
     ThreadRole::Output,
     with([](Script& s) {
       s.rtkit_answers = true;
       s.rtkit.refuse_realtime = true;
       // setpriority is tried before rtkit's nice call, so its success means no "nice" entry is
       // recorded.
       s.nice_ok = true;
     }),
     Kind::Nice,
     Via::Scheduler,
     -11,
     {"connect", "rttime 200000", "realtime 4242 2", "sched 2", "setpriority 4242 -11"}},
    {"RtkitNiceWithinItsFloor",
     ThreadRole::Audio,
     with([](Script& s) {
       s.rtkit_answers = true;
       s.rtkit.refuse_realtime = true;
       // The role wants -11, but the larger of -11 and -8 is -8. setpriority is still tried with
       // the full -11 first.
       s.rtkit.min_nice = -8;
     }),
     Kind::Nice,
     Via::Rtkit,
     -8,
     {"connect", "rttime 200000", "realtime 4242 1", "sched 1", "setpriority 4242 -11",
      "nice 4242 -8"}},
    {"NothingGranted",
     ThreadRole::Stream,
     with([](Script& s) {
       s.rtkit_answers = true;
       s.rtkit.refuse_realtime = true;
       // The floor keeps its default of -15, so rtkit is asked for the full -11 before the thread
       // is left at normal priority.
       s.rtkit.refuse_nice = true;
     }),
     Kind::Normal,
     Via::None,
     0,
     {"connect", "rttime 200000", "realtime 4242 3", "sched 3", "setpriority 4242 -11",
      "nice 4242 -11"}},
    {"NetworkGetsNiceOnly",
     ThreadRole::Network,
     with([](Script& s) {
       // Better steps would succeed here, so the single setpriority call shows that the role does
       // not try them.
       s.rtkit_answers = true;
       s.scheduler_ok = true;
       s.nice_ok = true;
     }),
     Kind::Nice,
     Via::Scheduler,
     -5,
     {"setpriority 4242 -5"}},
    {"NetworkNeverAsksRtkit",
     ThreadRole::Network,
     with([](Script& s) { s.rtkit_answers = true; }),
     Kind::Normal,
     Via::None,
     0,
     {"setpriority 4242 -5"}},
};

class RaiseThreadPriority : public ::testing::TestWithParam<Case> {};

TEST_P(RaiseThreadPriority, TakesTheBestStepThatIsGranted) {
  const Case& c = GetParam();
  // The table is const while scripted() needs a script it can change, so each run works on its own
  // copy.
  Script script = c.script;
  std::vector<std::string> calls;
  const auto grant = raise_thread_priority(c.role, "sonvex-test", scripted(script, calls));
  EXPECT_EQ(grant.kind, c.kind) << describe(grant);
  EXPECT_EQ(grant.via, c.via) << describe(grant);
  EXPECT_EQ(grant.priority, c.priority) << describe(grant);
  // Comparing the whole list catches extra, missing and reordered steps, even where the grant
  // comes out the same.
  EXPECT_EQ(calls, c.calls);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(All, RaiseThreadPriority, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RaiseThreadPriorityLog, OneInfoLineSaysWhatWasGrantedAndWhatWasRefused) {
  sonvex_log::ScopedCapture capture;
  Script script;
  // rtkit does not answer and the scheduler refuses, so both reasons must appear behind the nice
  // grant. The limit of 0 leaves no second scheduler attempt.
  script.nice_ok = true;
  std::vector<std::string> calls;
  (void)raise_thread_priority(ThreadRole::Output, "sonvex-output", scripted(script, calls));
  const auto lines = capture.matching("[Thread] sonvex-output: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Info);
  EXPECT_EQ(lines[0].message,
            "[Thread] sonvex-output: nice -11 through setpriority; refused: rtkit: no system bus; "
            "SCHED_RR: Operation not permitted");
}

TEST(RaiseThreadPriorityLog, TheRuntimeWorkersSayItAtDebugLevel) {
  sonvex_log::ScopedCapture capture;
  Script script;
  script.nice_ok = true;
  std::vector<std::string> calls;
  (void)raise_thread_priority(ThreadRole::Network, "sonvex-worker", scripted(script, calls));
  // The match stops after the nice value, because the level is what this test is about.
  const auto lines = capture.matching("[Thread] sonvex-worker: nice -5");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Debug);
}

// --- rtkit itself, through a fake service on a private bus ---------------------------

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake service under dbus-run-session, stopped (and its bus with it) on destruction.
class FakeRtkit {
 public:
  explicit FakeRtkit(std::vector<std::string> options) {
    // The process id and a counter keep directories apart, both between test processes running
    // side by side and between instances in one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("sonvex-rtkit-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    // Debian's python3-dbus belongs to the system's interpreter.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {"dbus-run-session",
                                     "--",
                                     python,
                                     SONVEX_SOURCE_DIR
                                     "/sonvex-audio/thread/testdata/fake_rtkit.py",
                                     (dir_ / "ready").string(),
                                     log_path().string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The search goes through PATH. A failure leaves session_ at -1, which wait_ready reports and
    // the destructor takes as nothing to stop.
    if (::posix_spawnp(&session_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      session_ = -1;
    }
  }
  ~FakeRtkit() {
    // The service is stopped first, because the session process waits for it. Its id is known once
    // wait_ready has read it.
    if (service_ > 0) ::kill(service_, SIGTERM);
    if (session_ > 0) {
      // dbus-run-session ends its bus once the service has gone.
      for (int i = 0; i < 200 && ::waitpid(session_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      // Returns 0 only for a child still running after the 200 waits of 50 ms, about 10 s. A child
      // already collected by the loop gives -1 and is not killed.
      if (::waitpid(session_, nullptr, WNOHANG) == 0) {
        ::kill(session_, SIGKILL);
        ::waitpid(session_, nullptr, 0);
      }
    }
    // A destructor must not throw, so an error while removing the directory is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The bus address once the service owns its name; otherwise why not.
  std::expected<std::string, std::string> wait_ready() {
    // Must be called before the log is of use. It polls for the ready file and watches the session
    // process at the same time, so an early exit is reported at once instead of after 30 s.
    if (session_ <= 0) return std::unexpected(std::string("dbus-run-session is not installed"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(dir_ / "ready")) {
        // The ready file holds the bus address and then the service's process id, which the
        // destructor needs for its signal.
        std::istringstream in(slurp(dir_ / "ready"));
        std::string address;
        in >> address >> service_;
        return address;
      }
      int status = 0;
      if (::waitpid(session_, &status, WNOHANG) == session_) {
        // waitpid has collected the child, so its id may be given to another process; clearing it
        // keeps the destructor from signalling that one.
        session_ = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // 127: dbus-run-session or python3 missing; 77: the service's modules missing.
        if (code == 127 || code == 77) {
          return std::unexpected("no private bus or fake service (exit " + std::to_string(code) +
                                 ")");
        }
        return std::unexpected("the fake service failed, exit " + std::to_string(code));
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::unexpected(std::string("the fake service did not start in 30 s"));
  }

  std::filesystem::path log_path() const { return dir_ / "calls.log"; }
  std::string log() const { return slurp(log_path()); }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  pid_t session_ = -1;
  pid_t service_ = -1;
};

// Points the process's system bus at the fake for the test's duration.
class SystemBusOverride {
 public:
  explicit SystemBusOverride(const std::string& address) {
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  // A variable that was unset before is removed again, since an empty value would not be the same
  // as none.
  ~SystemBusOverride() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The real rtkit path with the kernel's scheduler calls refused, so that nothing
// becomes real time on a machine where the test runs as root.
SchedulingCalls rtkit_only() {
  // Connecting to rtkit, the thread id and the limit calls stay real. The process's own real-time
  // time limit is therefore really lowered.
  auto calls = SchedulingCalls::system();
  calls.set_realtime = [](int) -> std::expected<void, std::error_code> {
    return std::unexpected(denied());
  };
  calls.set_nice = [](std::uint64_t, int) -> std::expected<void, std::error_code> {
    return std::unexpected(denied());
  };
  return calls;
}

// What the asking thread saw, carried out of it for checks on the test's thread.
struct Asked {
  SchedulingGrant grant;
  std::uint64_t tid = 0;
  rlimit rttime{};
};

// A fresh thread makes the request, so a grant would concern it and not the thread that runs the
// tests. The join comes before asked is read, which makes the plain fields safe to share.
Asked ask_on_a_thread(ThreadRole role, const SchedulingCalls& calls) {
  Asked asked;
  std::thread t([&] {
    asked.tid = static_cast<std::uint64_t>(::gettid());
    asked.grant = raise_thread_priority(role, "sonvex-test", calls);
    ::getrlimit(RLIMIT_RTTIME, &asked.rttime);
  });
  t.join();
  return asked;
}

TEST(RtkitOnAPrivateBus, GrantsRealTimeOnceTheRealTimeLimitIsSet) {
  // Both options differ from the client's fallbacks of 20 and 200000, so the checks below can pass
  // only if the properties were really read from the bus.
  FakeRtkit fake({"--max-priority", "2", "--rttime-max", "150000"});
  auto address = fake.wait_ready();
  if (!address) GTEST_SKIP() << address.error();
  // Set before the asking thread starts, as that thread connects through the environment.
  SystemBusOverride bus(*address);

  const auto asked = ask_on_a_thread(ThreadRole::Stream, rtkit_only());
  EXPECT_EQ(asked.grant.kind, Kind::Realtime) << describe(asked.grant);
  EXPECT_EQ(asked.grant.via, Via::Rtkit) << describe(asked.grant);
  // Stream asks for 3; the service allows 2.
  EXPECT_EQ(asked.grant.priority, 2);
  // Compares the full log, so one request with the right thread id and the lowered priority is
  // expected and nothing else.
  EXPECT_EQ(fake.log(), "realtime " + std::to_string(asked.tid) + " 2\n");
  // The limit is per process, so it stays lowered for tests that run later in the same process.
  EXPECT_EQ(asked.rttime.rlim_max, 150000u);
  EXPECT_EQ(asked.rttime.rlim_cur, 150000u);
}

TEST(RtkitOnAPrivateBus, RefusedRealTimeEndsInItsNiceLevelWithinTheFloor) {
  FakeRtkit fake({"--refuse-realtime", "--min-nice", "-7"});
  auto address = fake.wait_ready();
  if (!address) GTEST_SKIP() << address.error();
  SystemBusOverride bus(*address);

  const auto asked = ask_on_a_thread(ThreadRole::Output, rtkit_only());
  EXPECT_EQ(asked.grant.kind, Kind::Nice) << describe(asked.grant);
  EXPECT_EQ(asked.grant.via, Via::Rtkit);
  // The role wants -11 and the service's floor is -7; the larger of the two is -7.
  EXPECT_EQ(asked.grant.priority, -7);
  // The fake's log holds the nice request alone; the refused real-time request is visible only in
  // the grant's refusals.
  EXPECT_EQ(fake.log(), "nice " + std::to_string(asked.tid) + " -7\n");
  EXPECT_NE(asked.grant.refusals.find("rtkit: refused by the test"), std::string::npos)
      << asked.grant.refusals;
}

TEST(RtkitOnAPrivateBus, NoServiceOnTheBusIsARefusalNotAnError) {
  // No socket exists at this path, so the connection itself fails. With the kernel calls refused
  // as well, the thread stays at normal priority and the reason is kept in the grant.
  SystemBusOverride bus("unix:path=/nonexistent/sonvex-no-bus");
  const auto asked = ask_on_a_thread(ThreadRole::Audio, rtkit_only());
  EXPECT_EQ(asked.grant.kind, Kind::Normal);
  EXPECT_NE(asked.grant.refusals.find("rtkit: no system bus"), std::string::npos)
      << asked.grant.refusals;
}

}  // namespace
}  // namespace sonvex_audio::thread

/*
 * Asks the system for better scheduling for the calling thread and reports what it got. The role
 * is turned into a wanted real-time priority and a wanted nice value, and request() walks down
 * from the best step to the plainest, stopping at the first one granted. The reason of a failed
 * step is gathered in one string that travels with the grant into the log line. The system is
 * reached through SchedulingCalls, whose system() version wraps the kernel calls and the rtkit
 * connection.
 */
#include "sonvex-audio/thread/realtime_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "sonvex-log/log.hpp"

namespace sonvex_audio::thread {

namespace {
// Created on the first use and kept for the life of the program.
auto& logger() {
  static auto log = sonvex_log::get("sonvex_audio::thread::realtime_priority");
  return log;
}

using namespace std::chrono_literals;

// rtkit answers within milliseconds; a bus that does not must not hold up a stream.
constexpr auto kRtkitTimeout = 1000ms;

// What rtkit 0.13 allows by default, for a service that does not tell.
constexpr std::int64_t kDefaultMaxRealtimePriority = 20;
constexpr std::int64_t kDefaultMinNiceLevel = -15;
constexpr std::int64_t kDefaultRtTimeUsecMax = 200'000;

// Reads errno, so it must be called directly after the failed call, before anything else can
// overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Joins reasons in the order they occur, for example "rtkit: no system bus; SCHED_RR: Operation
// not permitted".
void add_refusal(std::string& refusals, std::string_view step, std::string_view why) {
  if (!refusals.empty()) refusals += "; ";
  refusals += fmt::format("{}: {}", step, why);
}

// A failed query is not recorded as a refusal; the fallback stands in and the request goes on.
std::int64_t property_or(Rtkit& rtkit, std::string_view name, std::int64_t fallback) {
  auto value = rtkit.property(name);
  return value ? *value : fallback;
}

SchedulingGrant granted(SchedulingGrant::Kind kind, SchedulingGrant::Via via, int priority,
                        std::string refusals) {
  return SchedulingGrant{kind, via, priority, std::move(refusals)};
}

}  // namespace

// A result of 0 makes request() skip the real-time steps altogether, the rtkit connection
// included.
int wanted_realtime_priority(ThreadRole role) noexcept {
  switch (role) {
    case ThreadRole::Stream:
      return 3;
    case ThreadRole::Output:
      return 2;
    case ThreadRole::Audio:
      return 1;
    case ThreadRole::Network:
      return 0;
  }
  // Reached only by a value outside the enumerators.
  return 0;
}

int wanted_nice(ThreadRole role) noexcept { return role == ThreadRole::Network ? -5 : -11; }

SchedulingCalls SchedulingCalls::system() {
  SchedulingCalls calls;
  calls.thread_id = [] { return static_cast<std::uint64_t>(::gettid()); };
  calls.connect_rtkit = [] { return thread::connect_rtkit(kRtkitTimeout); };
  calls.limit_realtime_time = [](std::uint64_t usec) -> std::expected<void, std::error_code> {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return std::unexpected(last_error());
    // A soft limit cannot exceed the hard one, so a hard limit at or below usec means both are low
    // enough. With a hard limit of 150000 and usec 200000 nothing changes; raising it would need
    // privilege.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= usec) return {};
    // The limit belongs to the whole process, and without privilege a lowered hard limit cannot be
    // raised again.
    limit.rlim_cur = limit.rlim_max = usec;
    if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) return std::unexpected(last_error());
    return {};
  };
  calls.set_realtime = [](int priority) -> std::expected<void, std::error_code> {
    sched_param param{};
    param.sched_priority = priority;
    // A child started from this thread (an installer, a helper) must not inherit it.
    const int err =
        ::pthread_setschedparam(::pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param);
    // pthread functions return the error number instead of setting errno, so last_error() would be
    // wrong here.
    if (err != 0) return std::unexpected(std::error_code(err, std::system_category()));
    return {};
  };
  calls.realtime_priority_limit = []() -> std::uint64_t {
    rlimit limit{};
    // An unreadable limit counts as 0, which tells request() there is no lower priority to try.
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
    // 99 is the highest real-time priority on Linux and stands for "no limit".
    return limit.rlim_cur == RLIM_INFINITY ? 99 : limit.rlim_cur;
  };
  calls.set_nice = [](std::uint64_t thread_id, int nice) -> std::expected<void, std::error_code> {
    // On Linux PRIO_PROCESS with a thread id changes that thread alone.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), nice) != 0) {
      return std::unexpected(last_error());
    }
    return {};
  };
  return calls;
}

// The priority field holds a real-time priority or a nice value depending on kind, so the text is
// chosen by kind first. Refusals are appended even to a successful grant.
std::string describe(const SchedulingGrant& grant) {
  std::string text;
  switch (grant.kind) {
    case SchedulingGrant::Kind::Realtime:
      text = fmt::format("real-time priority {} through {}", grant.priority,
                         grant.via == SchedulingGrant::Via::Rtkit ? "rtkit" : "SCHED_RR");
      break;
    case SchedulingGrant::Kind::Nice:
      text = fmt::format("nice {} through {}", grant.priority,
                         grant.via == SchedulingGrant::Via::Rtkit ? "rtkit" : "setpriority");
      break;
    case SchedulingGrant::Kind::Normal:
      text = "normal priority";
      break;
  }
  if (!grant.refusals.empty()) text += fmt::format("; refused: {}", grant.refusals);
  return text;
}

namespace {

// Runs on the thread that is to be raised, since set_realtime acts on its caller. The rtkit
// connection is opened at most once and kept in rtkit, so that the nice step at the end can use it
// again.
SchedulingGrant request(ThreadRole role, const SchedulingCalls& calls) {
  using Kind = SchedulingGrant::Kind;
  using Via = SchedulingGrant::Via;
  const std::uint64_t tid = calls.thread_id();
  std::string refusals;
  std::unique_ptr<Rtkit> rtkit;

  if (const int wanted = wanted_realtime_priority(role); wanted > 0) {
    if (auto connected = calls.connect_rtkit(); !connected) {
      add_refusal(refusals, "rtkit", connected.error());
    } else {
      rtkit = std::move(*connected);
      const auto max = property_or(*rtkit, "MaxRealtimePriority", kDefaultMaxRealtimePriority);
      const auto rttime = property_or(*rtkit, "RTTimeUSecMax", kDefaultRtTimeUsecMax);
      // The service's ceiling may lower the wish but the result stays at least 1: wanted 3 with a
      // maximum of 2 gives 2, and a maximum of 0 still asks for 1.
      const int priority =
          static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max<std::int64_t>(max, 1)));
      // rtkit refuses a process that could hog the processor without limit.
      if (auto limited = calls.limit_realtime_time(
              static_cast<std::uint64_t>(std::max<std::int64_t>(rttime, 1)));
          !limited) {
        add_refusal(refusals, "RLIMIT_RTTIME", limited.error().message());
      } else if (auto made = rtkit->make_thread_realtime(tid, static_cast<std::uint32_t>(priority));
                 !made) {
        add_refusal(refusals, "rtkit", made.error());
      } else {
        return granted(Kind::Realtime, Via::Rtkit, priority, std::move(refusals));
      }
    }

    // Asks for the full wanted priority again, because rtkit's ceiling does not apply to the
    // scheduler.
    auto direct = calls.set_realtime(wanted);
    if (direct) return granted(Kind::Realtime, Via::Scheduler, wanted, std::move(refusals));
    // An unprivileged process may still have a lower ceiling to use.
    const auto ceiling = calls.realtime_priority_limit();
    // A ceiling at or above wanted would only repeat the call that just failed. With wanted 3 and
    // a ceiling of 1, priority 1 is tried.
    if (ceiling > 0 && ceiling < static_cast<std::uint64_t>(wanted)) {
      const int lower = static_cast<int>(ceiling);
      if (calls.set_realtime(lower)) {
        return granted(Kind::Realtime, Via::Scheduler, lower, std::move(refusals));
      }
    }
    // Reports the error of the first attempt, also when the lower priority was refused too.
    add_refusal(refusals, "SCHED_RR", direct.error().message());
  }

  const int nice = wanted_nice(role);
  auto niced = calls.set_nice(tid, nice);
  if (niced) return granted(Kind::Nice, Via::Scheduler, nice, std::move(refusals));
  add_refusal(refusals, "setpriority", niced.error().message());
  // Network workers never reach here with a connection: there is one per hardware
  // thread, and rtkit's per-user burst limit (25 requests in 20 s) is kept for the
  // threads that need real time.
  if (rtkit) {
    // Nice values are negative here, so the larger one is the milder: -11 with a floor of -7 asks
    // for -7, with a floor of -15 it stays -11.
    const int allowed = static_cast<int>(
        std::max<std::int64_t>(nice, property_or(*rtkit, "MinNiceLevel", kDefaultMinNiceLevel)));
    // A floor of 0 or above leaves no raise to ask for.
    if (allowed < 0) {
      if (auto made = rtkit->make_thread_high_priority(tid, allowed); made) {
        return granted(Kind::Nice, Via::Rtkit, allowed, std::move(refusals));
      } else {
        add_refusal(refusals, "rtkit", made.error());
      }
    }
  }
  return granted(Kind::Normal, Via::None, 0, std::move(refusals));
}

}  // namespace

SchedulingGrant raise_thread_priority(ThreadRole role, std::string_view name,
                                      const SchedulingCalls& calls) {
  auto grant = request(role, calls);
  // The runtime's workers are many and each says the same at every start: debug.
  const auto level = role == ThreadRole::Network ? spdlog::level::debug : spdlog::level::info;
  logger()->log(level, "[Thread] {}: {}", name, describe(grant));
  return grant;
}

// The first call on a thread decides its role; a later call with another role changes nothing.
void raise_thread_priority_once(ThreadRole role, std::string_view name) {
  thread_local bool raised = false;
  if (raised) return;
  // Set before the request, so a thread that was refused does not ask again on its next call.
  raised = true;
  (void)raise_thread_priority(role, name);
}

}  // namespace sonvex_audio::thread

#pragma once
// Scheduling for the threads the voice passes through, so that a busy PC does not
// starve them.
//
// A thread asks for itself, once, as it takes up its role. Real-time roles try, in
// order: rtkit on the system bus (MakeThreadRealtime, with RLIMIT_RTTIME lowered to
// what rtkit demands), SCHED_RR through the scheduler where the process may (root,
// RLIMIT_RTPRIO), then a raised nice value (setpriority on the thread, else rtkit's
// MakeThreadHighPriority). Network workers get the nice value only. A refusal is
// never an error: the thread runs on at whatever it got, and one info line says what
// that was.
//
//   raise_thread_priority(ThreadRole::Audio, "sonvex-audio");   // before the thread's loop
//
// The system calls and rtkit sit behind SchedulingCalls, so tests can refuse any step.
// Thread: any; the request always concerns the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace sonvex_audio::thread {

enum class ThreadRole {
  Stream,   // the sound system's callback thread of an output stream
  Output,   // the output thread, which feeds the device ring
  Audio,    // a session's audio thread: decoding and the processing chain
  Network,  // a runtime worker that reads the phone's socket
};

// Real-time priority a role asks for (1..99, higher runs first); 0: none. The stream
// thread, whose deadline is the device's, comes first; all stay below the sound
// server's own threads.
[[nodiscard]] int wanted_realtime_priority(ThreadRole role) noexcept;
// Nice value a role asks for when it gets no real-time priority (-20..19).
[[nodiscard]] int wanted_nice(ThreadRole role) noexcept;

// rtkit's answers on one connection to the system bus.
// Thread: the one that connected.
class Rtkit {
 public:
  virtual ~Rtkit() = default;
  // An integer property of org.freedesktop.RealtimeKit1 ("MaxRealtimePriority",
  // "MinNiceLevel", "RTTimeUSecMax").
  [[nodiscard]] virtual std::expected<std::int64_t, std::string> property(
      std::string_view name) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> make_thread_realtime(
      std::uint64_t thread_id, std::uint32_t priority) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> make_thread_high_priority(
      std::uint64_t thread_id, std::int32_t nice) = 0;
};

// Connects to rtkit on the system bus: DBUS_SYSTEM_BUS_ADDRESS when set, else the
// standard socket. Every call waits at most `timeout` for its answer.
[[nodiscard]] std::expected<std::unique_ptr<Rtkit>, std::string> connect_rtkit(
    std::chrono::milliseconds timeout);

// The steps a request takes, replaceable one by one. system() has the real ones.
struct SchedulingCalls {
  std::function<std::uint64_t()> thread_id;  // of the calling thread (gettid)
  std::function<std::expected<std::unique_ptr<Rtkit>, std::string>()> connect_rtkit;
  // Lowers RLIMIT_RTTIME (soft and hard) to usec unless it is already that low.
  std::function<std::expected<void, std::error_code>(std::uint64_t usec)> limit_realtime_time;
  // SCHED_RR at the priority for the calling thread, reset for children it forks.
  std::function<std::expected<void, std::error_code>(int priority)> set_realtime;
  // The soft RLIMIT_RTPRIO: the highest priority an unprivileged process may take.
  std::function<std::uint64_t()> realtime_priority_limit;
  std::function<std::expected<void, std::error_code>(std::uint64_t thread_id, int nice)> set_nice;

  [[nodiscard]] static SchedulingCalls system();
};

// What a thread got.
struct SchedulingGrant {
  enum class Kind {
    Realtime,  // priority: the real-time priority
    Nice,      // priority: the nice value
    Normal,    // nothing was granted
  };
  enum class Via { Rtkit, Scheduler, None };

  Kind kind = Kind::Normal;
  Via via = Via::None;
  int priority = 0;
  std::string refusals;  // why the better steps failed, "; "-separated; for the log
};

// The log line's text after the thread name, e.g. "real-time priority 3 (rtkit)".
[[nodiscard]] std::string describe(const SchedulingGrant& grant);

// Raises the calling thread as its role allows and logs one info line:
// "[Thread] {name}: {describe(grant)}".
SchedulingGrant raise_thread_priority(ThreadRole role, std::string_view name,
                                      const SchedulingCalls& calls = SchedulingCalls::system());

// raise_thread_priority on the first call on each thread; later calls on it cost one
// thread-local test. For pooled threads that take up a role by what they run.
void raise_thread_priority_once(ThreadRole role, std::string_view name);

}  // namespace sonvex_audio::thread

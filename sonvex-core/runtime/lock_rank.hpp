#pragma once
// The order of the core's short-held locks, written once. A thread that holds a ranked
// lock may take only locks of a higher rank; taking one of a lower or equal rank aborts
// with both names ("lock order violated: ..."), at the first wrong nesting instead of
// at the rare deadlock it could cause.
//
//   runtime::Locked<Slot, runtime::LockRank::ActiveClient> slot;   // Locked checks it
//   runtime::RankedMutex<runtime::LockRank::Leaf> mutex;           // a mutex that does
//   runtime::RankGuard held(runtime::LockRank::Reservation);       // other lock types
//
// The awaited AsyncMutex locks come before all of these and are not ranked here: they
// are held across co_await, where a coroutine may move between threads. Their order:
// operation_lock, then one server-state slot at a time (lifecycle alone stays held
// while the audio clean-up is awaited); handover before the active client, which
// PipelineOwnership keeps.
//
// The check is a thread-local compare and store per lock, so it is on in every build,
// product included. A whole build may define SONVEX_LOCK_RANKS=0 to compile it out;
// every translation unit must then agree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#ifndef SONVEX_LOCK_RANKS
#define SONVEX_LOCK_RANKS 1
#endif

namespace sonvex_core::runtime {

// Outermost first.
enum class LockRank : std::uint8_t {
  // One slot of the server state at a time: session token, network tasks, mDNS
  // registrations, web-server handle. Equal ranks never nest, so two slots abort.
  StateSlot,
  // The one TCP phone that owns the audio pipeline; the hand-over holds it while it
  // writes the reservation and registers the phone's channel.
  ActiveClient,
  // The plugin host's channel to the phone, registered under the active client.
  PhoneSender,
  // The audio reservation's reader-writer lock; innermost of the phone's locks.
  Reservation,
  // A plugin's own timer table (HostApiImpl), held while the host's timer queue is
  // asked or changed.
  PluginTimers,
  // The plugin host's timer queue (TimerService), shared by every plugin.
  TimerQueue,
  // A value whose holder takes no further lock (tests, small tables).
  Leaf,
};

// "StateSlot", "ActiveClient", "PhoneSender", "Reservation", "PluginTimers", "TimerQueue",
// "Leaf".
[[nodiscard]] std::string_view lock_rank_name(LockRank rank) noexcept;

// Whether this build checks the order; tests of the check skip without it.
inline constexpr bool kLockRanksChecked = SONVEX_LOCK_RANKS != 0;

namespace detail {
#if SONVEX_LOCK_RANKS
// The ranks this thread holds, innermost last; strictly increasing, so one place per
// rank is enough.
struct HeldRanks {
  std::array<LockRank, std::size_t(LockRank::Leaf) + 1> ranks{};
  std::size_t depth = 0;
};
inline thread_local HeldRanks held_ranks;

[[noreturn]] void lock_order_violation(LockRank taking, LockRank holding) noexcept;

inline void enter_rank(LockRank rank) noexcept {
  auto& held = held_ranks;
  if (held.depth > 0 && held.ranks[held.depth - 1] >= rank) {
    lock_order_violation(rank, held.ranks[held.depth - 1]);
  }
  held.ranks[held.depth++] = rank;
}

// Drops rank wherever it is: a unique_lock may let go before a lock taken after it.
inline void leave_rank(LockRank rank) noexcept {
  auto& held = held_ranks;
  std::size_t i = held.depth;
  while (i > 0 && held.ranks[i - 1] != rank) --i;
  if (i == 0) return;
  for (; i < held.depth; ++i) held.ranks[i - 1] = held.ranks[i];
  --held.depth;
}
#endif
}  // namespace detail

// Records that the calling thread holds a lock of `rank` for the guard's life; made
// before the lock is taken, so a wrong order aborts instead of waiting. Scoped only:
// guards of one thread end in the reverse order of their making.
// Thread: the one that made it. Real-time safe: no allocation, no lock, no system call.
class RankGuard {
 public:
  explicit RankGuard([[maybe_unused]] LockRank rank) noexcept : rank_(rank) {
#if SONVEX_LOCK_RANKS
    detail::enter_rank(rank);
#endif
  }
  ~RankGuard() {
#if SONVEX_LOCK_RANKS
    detail::leave_rank(rank_);
#endif
  }
  RankGuard(const RankGuard&) = delete;
  RankGuard& operator=(const RankGuard&) = delete;

 private:
  [[maybe_unused]] LockRank rank_;
};

// A std::mutex in the order above, for a lock that is not one value (a table with a
// condition variable, members spread over a class): lock() checks the rank before it
// waits. Works with lock_guard, unique_lock and std::condition_variable_any. try_lock
// is held to the order too, so that unlock always finds its rank.
// Thread: any.
template <LockRank Rank>
class RankedMutex {
 public:
  void lock() {
#if SONVEX_LOCK_RANKS
    detail::enter_rank(Rank);
#endif
    mutex_.lock();
  }
  bool try_lock() {
#if SONVEX_LOCK_RANKS
    detail::enter_rank(Rank);
    if (mutex_.try_lock()) return true;
    detail::leave_rank(Rank);
    return false;
#else
    return mutex_.try_lock();
#endif
  }
  void unlock() {
    mutex_.unlock();
#if SONVEX_LOCK_RANKS
    detail::leave_rank(Rank);
#endif
  }

 private:
  std::mutex mutex_;
};

}  // namespace sonvex_core::runtime

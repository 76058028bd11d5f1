#pragma once
// The order of the core's short-held locks, written once. A thread that holds a ranked
// lock may take only locks of a higher rank; taking one of a lower or equal rank aborts
// with both names ("lock order violated: ..."), at the first wrong nesting instead of
// at the rare deadlock it could cause.
//
//   runtime::Locked<Slot, runtime::LockRank::ActiveClient> slot;   // Locked checks it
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
  // A value whose holder takes no further lock (tests, small tables).
  Leaf,
};

// "StateSlot", "ActiveClient", "PhoneSender", "Reservation", "Leaf".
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
#endif
}  // namespace detail

// Records that the calling thread holds a lock of `rank` for the guard's life; made
// before the lock is taken, so a wrong order aborts instead of waiting. Scoped only:
// guards of one thread end in the reverse order of their making.
// Thread: the one that made it. Real-time safe: no allocation, no lock, no system call.
class RankGuard {
 public:
  explicit RankGuard([[maybe_unused]] LockRank rank) noexcept {
#if SONVEX_LOCK_RANKS
    auto& held = detail::held_ranks;
    if (held.depth > 0 && held.ranks[held.depth - 1] >= rank) {
      detail::lock_order_violation(rank, held.ranks[held.depth - 1]);
    }
    held.ranks[held.depth++] = rank;
#endif
  }
  ~RankGuard() {
#if SONVEX_LOCK_RANKS
    --detail::held_ranks.depth;
#endif
  }
  RankGuard(const RankGuard&) = delete;
  RankGuard& operator=(const RankGuard&) = delete;
};

}  // namespace sonvex_core::runtime

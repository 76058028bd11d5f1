/*
 * Turns ranks into names and, in builds that check them, reports both ranks of a wrong nesting on
 * stderr before aborting.
 */
#include "sonvex-core/runtime/lock_rank.hpp"

#include <cstdio>
#include <cstdlib>

namespace sonvex_core::runtime {

std::string_view lock_rank_name(LockRank rank) noexcept {
  switch (rank) {
    case LockRank::StateSlot:
      return "StateSlot";
    case LockRank::ActiveClient:
      return "ActiveClient";
    case LockRank::PhoneSender:
      return "PhoneSender";
    case LockRank::Reservation:
      return "Reservation";
    case LockRank::PluginTimers:
      return "PluginTimers";
    case LockRank::TimerQueue:
      return "TimerQueue";
    case LockRank::Leaf:
      return "Leaf";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new rank lacks a name.
  return "unknown";
}

#if SONVEX_LOCK_RANKS
namespace detail {

// No logger: it may be what holds the lock, and the process is about to end anyway.
void lock_order_violation(LockRank taking, LockRank holding) noexcept {
  const auto taken = lock_rank_name(taking);
  const auto held = lock_rank_name(holding);
  // The lengths are passed because a string_view need not end in a NUL.
  std::fprintf(stderr,
               "lock order violated: taking %.*s while holding %.*s (ranked locks are taken "
               "in increasing rank, see sonvex-core/runtime/lock_rank.hpp)\n",
               int(taken.size()), taken.data(), int(held.size()), held.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail
#endif

}  // namespace sonvex_core::runtime

#pragma once
// Counts the calls that can block which the current thread makes while a scope is
// armed: taking a mutex or a reader-writer lock, starting or joining a thread, and
// sleeping. A log line shows up as the sink's mutex. For tests that hold the audio
// thread's path to none.
//
// blocking_calls_testing.cpp defines those pthread and sleep entry points in the test
// and benchmark programs of the core and passes each call on to the next definition:
// the C library's, or under the address and thread sanitizers their interceptors, so
// the count works in those builds too. With SONVEX_BLOCKING_TRAP set, a counted mutex lock stops
// the program on the spot (SIGTRAP), so a debugger shows where it came from.
#include <cstddef>
#include <string>

namespace sonvex_core::voice::testing {

// Thread: counts only the constructing thread's calls.
class BlockingCallCounter {
 public:
  BlockingCallCounter();
  ~BlockingCallCounter();
  BlockingCallCounter(const BlockingCallCounter&) = delete;
  BlockingCallCounter& operator=(const BlockingCallCounter&) = delete;

  [[nodiscard]] std::size_t mutexes() const noexcept;
  [[nodiscard]] std::size_t rwlocks() const noexcept;  // reader-writer locks, either way
  [[nodiscard]] std::size_t threads() const noexcept;  // thread starts and joins
  [[nodiscard]] std::size_t sleeps() const noexcept;
  // "2 mutexes, 0 rwlocks, 1 thread starts or joins, 0 sleeps", for a failure message.
  [[nodiscard]] std::string describe() const;

 private:
  std::size_t locks_;
  std::size_t rwlocks_;
  std::size_t threads_;
  std::size_t sleeps_;
  bool was_armed_;
};

}  // namespace sonvex_core::voice::testing

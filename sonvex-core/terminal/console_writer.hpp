#pragma once
// A console stream written from a thread of its own, "sonvex-console", so whatever
// reports to the console (event lines, log records) never waits for it. When the
// reader stalls (a paused terminal, `| less` left on one screen, a log collector that
// stopped reading), lines wait in a bounded queue: routine lines (the level and
// statistics lines of every second) are dropped first, once a quarter of the queue is
// taken, other lines only when it is full; each drop is counted.
//
//   auto out = ConsoleWriter::start(stdout);
//   out->write("[mic] connected: Pixel (10.0.0.7)\n");
//   out->write("[level] 40\n", ConsoleWriter::Line::Routine);
//   out->flush_for(1s);   // at exit: whatever the reader has taken in a second
//
// Thread: any; each line is written whole, in the order of the write calls.
// Owns: the queue and the thread. The thread keeps the state alive, so a stream
// blocked for good only leaves the thread behind when the writer is destroyed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sonvex_core::terminal {

class ConsoleWriter {
 public:
  enum class Line { Routine, Important };

  static constexpr std::size_t kCapacity = 256;     // lines waiting, at most
  static constexpr std::size_t kRoutineLimit = 64;  // routine lines wait only below this
  static constexpr std::chrono::seconds kStopLimit{1};

  // Starts the thread on out, which stays open for the writer's life. Without a thread
  // (the system refused one) lines are written by the caller.
  [[nodiscard]] static std::shared_ptr<ConsoleWriter> start(std::FILE* out);
  // Writes what is queued for at most kStopLimit; a thread still blocked then is left.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one line (or several, whole); never blocks.
  void write(std::string text, Line kind = Line::Important);
  // Waits up to limit until every queued line is written; whether they all were.
  bool flush_for(std::chrono::steady_clock::duration limit);
  bool flush_until(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] std::uint64_t dropped_routine() const;
  [[nodiscard]] std::uint64_t dropped_important() const;

  struct State;

 private:
  explicit ConsoleWriter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace sonvex_core::terminal

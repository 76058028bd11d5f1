#pragma once
// How often a window's page is loaded again after its web process ended. A page whose
// process dies each time it loads would otherwise start processes without end.
//
//   ReloadBudget budget(3, std::chrono::minutes(1));
//   if (budget.take(std::chrono::steady_clock::now())) reload();
//
// Thread: the owner's (the main thread for windows).
#include <chrono>
#include <deque>

namespace sonvex::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  ReloadBudget(int reloads, Clock::duration span) : reloads_(reloads), span_(span) {}

  // Whether one more reload fits in the span that ends now; counts it when it does.
  [[nodiscard]] bool take(Clock::time_point now);
  [[nodiscard]] int reloads() const { return reloads_; }
  [[nodiscard]] Clock::duration span() const { return span_; }

 private:
  int reloads_;
  Clock::duration span_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace sonvex::shell

/*
 * Keeps the times of granted reloads only, oldest first, so refused requests do not prolong the
 * wait.
 */
#include "app/shell/reload_budget.hpp"

namespace sonvex::shell {

bool ReloadBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= span_) taken_.pop_front();
  if (int(taken_.size()) >= reloads_) return false;
  taken_.push_back(now);
  return true;
}

}  // namespace sonvex::shell

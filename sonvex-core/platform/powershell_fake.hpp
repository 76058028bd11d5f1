#pragma once
// A PowerShell that records each command line and answers from a script of results.
#include <deque>
#include <functional>
#include <mutex>

#include "sonvex-core/platform/powershell.hpp"

namespace sonvex_core::platform {

class FakePowerShell final : public PowerShell {
 public:
  using Answer = std::expected<ProgramResult, RunError>;
  // Answers in order; once used up, every run exits 0 with no output.
  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  static Answer exited(int code, std::string err = {}, std::string out = {}) {
    return ProgramResult{ProgramResult::End::Exited, code, std::move(out), std::move(err)};
  }

  Answer run(const std::vector<std::string>& args, std::chrono::seconds timeout) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(args);
    timeouts_.push_back(timeout);
    if (on_run_) on_run_(args);
    if (answers_.empty()) return exited(0);
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<std::chrono::seconds> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  // Runs inside each run, before it answers (to look at files the caller wrote).
  void on_run(std::function<void(const std::vector<std::string>&)> hook) {
    std::lock_guard lock(mutex_);
    on_run_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::chrono::seconds> timeouts_;
  std::function<void(const std::vector<std::string>&)> on_run_;
};

}  // namespace sonvex_core::platform

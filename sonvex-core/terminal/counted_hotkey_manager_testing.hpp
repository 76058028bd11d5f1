#pragma once
// The system hotkey facility, counting the instances alive, so a test can wait for
// the hotkey threads to let go of the display before it stops the X server.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-core/terminal/hotkey.hpp"

namespace sonvex_core::terminal {

class CountedManager final : public HotkeyManager {
 public:
  CountedManager(std::unique_ptr<HotkeyManager> inner, std::shared_ptr<std::atomic<int>> live)
      : inner_(std::move(inner)), live_(std::move(live)) {
    ++*live_;
  }
  ~CountedManager() override {
    inner_.reset();
    --*live_;
  }
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
    return inner_->register_hotkey(hotkey);
  }
  void poll(std::vector<HotkeyEvent>& events) override { inner_->poll(events); }
  int event_fd() const override { return inner_->event_fd(); }

 private:
  std::unique_ptr<HotkeyManager> inner_;
  std::shared_ptr<std::atomic<int>> live_;
};

}  // namespace sonvex_core::terminal

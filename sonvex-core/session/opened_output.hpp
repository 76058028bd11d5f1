#pragma once
// The device the output thread plays the phone's voice into, as the front ends name
// it ("playing into ...").
//
// Thread: any; the output thread writes, anyone reads.
#include <mutex>
#include <optional>
#include <string>

namespace sonvex_core::session {

// The device the output stream plays into, for the front ends to name.
struct OpenedOutput {
  std::string name;             // the device's name, else its id
  bool is_virtual_mic = false;  // false: no virtual microphone, the default device plays

  friend bool operator==(const OpenedOutput&, const OpenedOutput&) = default;
};

// Written by the output thread whenever a stream opens or closes; read by anyone.
class OpenedOutputCell {
 public:
  void set(std::optional<OpenedOutput> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  [[nodiscard]] std::optional<OpenedOutput> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<OpenedOutput> value_;  // guarded by mutex_
};

}  // namespace sonvex_core::session

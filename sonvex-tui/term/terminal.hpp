#pragma once
// Drawing frames onto a terminal. Each draw paints a fresh frame and writes
// only the cells that differ from the last one shown: nothing for an unchanged
// frame, everything after the size changed. Colours go out as 24-bit SGR
// (38;2;r;g;b and 48;2;r;g;b) whatever the terminal type, black as SGR 30/40,
// bold as SGR 1.
//
// Thread: one at a time.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sonvex-tui/term/buffer.hpp"

namespace sonvex_tui::term {

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Size&) const = default;
};

// Where frames go: the real terminal or memory.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual std::expected<Size, std::string> size() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// The bytes that turn a terminal showing `shown` into one showing `next`;
// with `full`, a clear and every cell.
[[nodiscard]] std::string frame_bytes(const Buffer& shown, const Buffer& next, bool full);

class Terminal {
 public:
  explicit Terminal(Backend& backend) : backend_(backend) {}

  // Paints a frame of the backend's current size and writes the changes. An
  // exception from paint propagates, nothing written.
  std::expected<void, std::string> draw(const std::function<void(Buffer&)>& paint);

  // The frame last written.
  [[nodiscard]] const Buffer& shown() const { return shown_; }

 private:
  Backend& backend_;
  Buffer shown_;
  bool drawn_ = false;
};

// A backend in memory for tests: a fixed size and every byte written.
class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(Size size) : size_(size) {}
  std::expected<Size, std::string> size() override { return size_; }
  std::expected<void, std::string> write(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  void resize(Size size) { size_ = size; }

  std::string written;

 private:
  Size size_;
};

}  // namespace sonvex_tui::term

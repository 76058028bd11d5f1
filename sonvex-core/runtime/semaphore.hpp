#pragma once
// A counter of admission permits (connections, handshakes). Only try_acquire() exists:
// who finds no permit is turned away, nobody waits.
//
//   auto permit = connections.try_acquire();
//   if (!permit) { reject(); return; }
//   serve(std::move(*permit), ...);   // the permit returns when the connection ends
//
// Thread: any; lock-free.
// Owns: the count, shared with outstanding permits, which may outlive the semaphore.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace sonvex_core::runtime {

class CountingSemaphore {
 public:
  // Move-only; gives its permit back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    ~Permit() { release(); }

    [[nodiscard]] explicit operator bool() const noexcept { return count_ != nullptr; }
    void release() noexcept {
      if (auto c = std::move(count_)) c->fetch_add(1, std::memory_order_acq_rel);
    }

   private:
    friend class CountingSemaphore;
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit CountingSemaphore(std::size_t permits)
      : available_(std::make_shared<std::atomic<std::size_t>>(permits)) {}

  [[nodiscard]] std::optional<Permit> try_acquire() {
    auto n = available_->load(std::memory_order_acquire);
    while (n > 0) {
      if (available_->compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
        return Permit(available_);
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::size_t available() const noexcept {
    return available_->load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> available_;
};

}  // namespace sonvex_core::runtime

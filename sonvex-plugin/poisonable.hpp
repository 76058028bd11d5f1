#pragma once
// A lock around a value that remembers, for good, that an exception left a holder
// of the exclusive side: the value may then be half-changed, so later lockers are
// told instead of being handed it.
//
//   Poisonable<Table, std::shared_mutex> table;
//   if (auto t = table.lock()) (*t)->insert(...);   // nullopt: poisoned
//   if (auto t = table.lock_shared()) read(**t);
//
// Thread: any.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace sonvex_plugin {

template <class T, class Mutex = std::mutex>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Exclusive access; marks the lock poisoned when released during unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int exceptions_;
  };

  // Shared access (Mutex must be a shared mutex); never poisons.
  class SharedGuard {
   public:
    SharedGuard(SharedGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    SharedGuard& operator=(SharedGuard&&) = delete;
    ~SharedGuard() {
      if (owner_) owner_->mutex_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit SharedGuard(const Poisonable* owner) : owner_(owner) {}
    const Poisonable* owner_;
  };

  // Waits for the lock; nullopt (and the lock released) when it is poisoned.
  [[nodiscard]] std::optional<Guard> lock() {
    mutex_.lock();
    Guard guard(this);
    if (is_poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }
  // Does not wait: nullopt when held elsewhere or poisoned.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    Guard guard(this);
    if (is_poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }
  [[nodiscard]] std::optional<SharedGuard> lock_shared() const {
    mutex_.lock_shared();
    SharedGuard guard(this);
    if (is_poisoned()) return std::nullopt;
    return std::optional<SharedGuard>(std::move(guard));
  }

  [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Test hook: behave as if a holder had been left by an exception.
  void poison_for_testing() { poisoned_.store(true, std::memory_order_release); }

 private:
  mutable Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};  // guarded by mutex_
};

}  // namespace sonvex_plugin

/*
 * Keeps the accounting of a bounded channel: it counts places and wakes those who wait for them,
 * but handles no items itself. A place is reserved, becomes a queued item on commit and is free
 * again once popped; a SlotGrant dropped unused gives it back. Changes that may let someone
 * proceed end in update_locked(), which decides whom to wake. Functions ending in _locked expect
 * mutex_ to be held. Queued and reserved places together never exceed the capacity.
 */
#include "sonvex-core/runtime/channel.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace sonvex_core::runtime {

std::string_view error_text(TrySend status) {
  switch (status) {
    case TrySend::Ok:
      return "";
    case TrySend::Full:
      return "no available capacity";
    case TrySend::Closed:
      return "channel closed";
  }
  return "";
}

namespace detail {

SlotGrant& SlotGrant::operator=(SlotGrant&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back before the new one is taken over; the self check keeps a
    // self-move from losing it.
    if (core_) core_->release();
    core_ = std::move(other.core_);
  }
  return *this;
}

// Also covers a grant inside a completion that never runs. A refused sender's grant has no core_
// and returns nothing.
SlotGrant::~SlotGrant() {
  if (core_) core_->release();
}

ChannelCore::ChannelCore(std::size_t capacity) : capacity_(capacity) {
  assert(capacity >= 1 && "a channel needs room for one item");
}

void ChannelCore::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ChannelCore::remove_sender() {
  // Declared before the guard so that it is destroyed after mutex_ is released; a SlotGrant
  // dropped with it calls release(), which locks mutex_ again.
  Wakeups wake;
  std::lock_guard lock(mutex_);
  --senders_;
  // The last sender leaving an empty channel finishes it, and a waiting receiver has to learn of
  // that.
  update_locked(wake);
}

void ChannelCore::close() {
  Wakeups wake;
  std::lock_guard lock(mutex_);
  // Items already queued stay counted, so they can still be received after the close.
  closed_ = true;
  update_locked(wake);
}

bool ChannelCore::is_closed_for_senders() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

TrySend ChannelCore::try_reserve() {
  std::lock_guard lock(mutex_);
  return try_reserve_locked();
}

TrySend ChannelCore::try_reserve_locked() {
  if (closed_) return TrySend::Closed;
  // Waiting senders come first; while any waits there is no room anyway.
  if (!waiting_senders_.empty() || queued_ + reserved_ >= capacity_) return TrySend::Full;
  ++reserved_;
  return TrySend::Ok;
}

void ChannelCore::release() {
  Wakeups wake;
  std::lock_guard lock(mutex_);
  released_locked(wake);
}

// The sum of places in use is unchanged, so this admits no sender, but it gives the receiver
// something to read.
void ChannelCore::committed_locked(Wakeups& wake) {
  --reserved_;
  ++queued_;
  update_locked(wake);
}

// Besides freeing a place, this may remove the last thing that kept a closed channel from being
// finished.
void ChannelCore::released_locked(Wakeups& wake) {
  --reserved_;
  update_locked(wake);
}

void ChannelCore::popped_locked(Wakeups& wake) {
  --queued_;
  update_locked(wake);
}

void ChannelCore::receiver_gone_locked(Wakeups& wake) {
  receiver_alive_ = false;
  closed_ = true;
  // reserved_ is kept, because each outstanding grant will still lower it by a commit or a
  // release.
  queued_ = 0;
  update_locked(wake);
}

bool ChannelCore::finished_locked() const {
  // Outstanding places may still turn into items, even after close().
  return queued_ == 0 && reserved_ == 0 && (senders_ == 0 || closed_);
}

void ChannelCore::update_locked(Wakeups& wake) {
  if (closed_) {
    // Refusal is not an error code: the sender completes normally and recognises it by the empty
    // grant.
    for (auto& w : waiting_senders_) wake.add(std::move(w), ErrorCode{}, SlotGrant{});
    waiting_senders_.clear();
  } else {
    while (!waiting_senders_.empty() && queued_ + reserved_ < capacity_) {
      // Counted before the sender resumes, so no one else can claim the place meanwhile. With
      // capacity 2, one item queued and two senders waiting, the first gets the place, the sum
      // reaches 2 and the second keeps waiting.
      ++reserved_;
      wake.add(std::move(waiting_senders_.front()), ErrorCode{}, SlotGrant(shared_from_this()));
      waiting_senders_.pop_front();
    }
  }
  // A finished channel counts as readable too, or the receiver would wait for an item that cannot
  // come.
  if (queued_ > 0 || finished_locked()) {
    if (waiting_receiver_) {
      wake.add(std::move(*waiting_receiver_), ErrorCode{});
      waiting_receiver_.reset();
    }
    wake.notify_all(readable_);
  }
}

asio::awaitable<SlotGrant> ChannelCore::reserve() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode, SlotGrant)>(
      [](auto handler, std::shared_ptr<ChannelCore> self) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        self->start_reserve(std::move(ex), GrantHandler(std::move(handler)));
      },
      asio::use_awaitable, shared_from_this());
}

void ChannelCore::start_reserve(asio::any_io_executor ex, GrantHandler handler) {
  auto slot = handler.get_cancellation_slot();
  Wakeups wake;
  std::lock_guard lock(mutex_);
  if (closed_) {
    wake.add(std::move(ex), std::move(handler), ErrorCode{}, SlotGrant{});
    return;
  }
  // A newcomer queues behind senders already waiting, which keeps them in arrival order.
  if (waiting_senders_.empty() && queued_ + reserved_ < capacity_) {
    ++reserved_;
    wake.add(std::move(ex), std::move(handler), ErrorCode{}, SlotGrant(shared_from_this()));
    return;
  }
  auto id = next_id_++;
  waiting_senders_.push_back({id, std::move(ex), std::move(handler)});
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type_t) {
      if (auto self = weak.lock()) self->cancel_sender(id);
    });
  }
}

// A queued sender holds no place, so removing it changes no count and calls for no
// update_locked().
void ChannelCore::cancel_sender(std::uint64_t id) {
  Wakeups wake;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiting_senders_.begin(), waiting_senders_.end(),
                         [id](auto& w) { return w.id == id; });
  if (it == waiting_senders_.end()) return;  // already granted or refused
  wake.add(std::move(*it), ErrorCode(asio::error::operation_aborted), SlotGrant{});
  waiting_senders_.erase(it);
}

asio::awaitable<void> ChannelCore::wait_readable() {
  auto self = shared_from_this();
  auto cs = co_await asio::this_coro::cancellation_state;
  // Remembers whether a cancellation was already recorded, so the check at the end reports only
  // one that arrives during this wait.
  auto before = cs.cancelled();
  // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
  auto initiation = [](auto handler, std::shared_ptr<ChannelCore> self) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    self->start_wait_readable(std::move(ex), WaitHandler(std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      initiation, asio::use_awaitable, self);
  // The wake-up may have been posted just before the cancellation arrived. Report the
  // cancellation anyway, so that the item stays queued for the next receive.
  if (before == asio::cancellation_type::none && cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Completion only says that looking is worthwhile; the item stays counted until popped_locked().
void ChannelCore::start_wait_readable(asio::any_io_executor ex, WaitHandler handler) {
  auto slot = handler.get_cancellation_slot();
  Wakeups wake;
  std::lock_guard lock(mutex_);
  if (queued_ > 0 || finished_locked()) {
    wake.add(std::move(ex), std::move(handler), ErrorCode{});
    return;
  }
  if (waiting_receiver_) {
    // A second receive while one waits: the single-receiver contract is broken.
    wake.add(std::move(ex), std::move(handler), ErrorCode(asio::error::in_progress));
    return;
  }
  auto id = next_id_++;
  waiting_receiver_.emplace(Waiter{id, std::move(ex), std::move(handler)});
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type_t) {
      if (auto self = weak.lock()) self->cancel_receiver(id);
    });
  }
}

void ChannelCore::cancel_receiver(std::uint64_t id) {
  Wakeups wake;
  std::lock_guard lock(mutex_);
  // The id guards a newer wait against a late cancellation of an older one: if wait 5 has
  // completed and wait 9 is now in place, cancelling 5 changes nothing.
  if (!waiting_receiver_ || waiting_receiver_->id != id) return;
  wake.add(std::move(*waiting_receiver_), ErrorCode(asio::error::operation_aborted));
  waiting_receiver_.reset();
}

}  // namespace detail
}  // namespace sonvex_core::runtime

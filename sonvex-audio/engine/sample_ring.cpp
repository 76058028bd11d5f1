/*
 * Moves float samples from one pushing thread to one popping thread through a circular buffer that
 * both ends share. Pushing advances the write index and popping advances the read index, so
 * neither side needs a lock. Both work out the fill from the two indices, copy in up to two runs
 * (to the end of the storage, then from its start) and publish their own index last.
 */
#include "sonvex-audio/engine/sample_ring.hpp"

#include <algorithm>

namespace sonvex_audio::engine {

namespace {
constexpr std::size_t kMinRingSamples = 16384;

// Adding twice the capacity first keeps the unsigned subtraction from going below zero once the
// write index has wrapped: capacity 4, write 1 and read 6 give (1 + 8 - 6) % 8 = 3. The capacity
// must not be zero.
std::size_t fill(std::size_t write, std::size_t read, std::size_t capacity) {
  return (write + 2 * capacity - read) % (2 * capacity);
}
}  // namespace

std::size_t ring_capacity(std::uint32_t sample_rate_hz, std::size_t buffer_ms,
                          std::size_t channels) {
  const auto computed = static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate_hz) *
                                                 buffer_ms * channels / 1000);
  return computed <= kMinRingSamples ? kMinRingSamples : computed;
}

detail::RingState::RingState(std::size_t capacity_samples)
    : data(std::make_unique<float[]>(capacity_samples)), capacity(capacity_samples) {}

RingProducer& RingProducer::operator=(RingProducer&& other) noexcept {
  if (this != &other) {
    // The old ring's consumer has to see its producer gone before this end takes over another
    // ring.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::size_t RingProducer::push(std::span<const float> samples) {
  if (!state_) return 0;
  auto& s = *state_;
  const std::size_t write = s.write_index.load(std::memory_order_relaxed);
  // Pairs with the release store in pop(): slots counted as room have already been copied out.
  const std::size_t read = s.read_index.load(std::memory_order_acquire);
  const std::size_t room = s.capacity - fill(write, read, s.capacity);
  const std::size_t n = std::min(room, samples.size());
  const std::size_t at = write % s.capacity;
  // With capacity 4, write index 7 and 3 samples to store, one goes to slot 3 and two to slots 0
  // and 1.
  const std::size_t first = std::min(n, s.capacity - at);
  std::copy_n(samples.data(), first, s.data.get() + at);
  std::copy_n(samples.data() + first, n - first, s.data.get());
  s.write_index.store((write + n) % (2 * s.capacity), std::memory_order_release);
  return n;
}

std::size_t RingProducer::size() const {
  if (!state_) return 0;
  return fill(state_->write_index.load(std::memory_order_relaxed),
              state_->read_index.load(std::memory_order_acquire), state_->capacity);
}

void RingProducer::release() {
  if (!state_) return;
  state_->has_producer.store(false, std::memory_order_release);
  state_.reset();
}

std::size_t RingConsumer::pop(std::span<float> out) {
  if (!state_) return 0;
  auto& s = *state_;
  const std::size_t read = s.read_index.load(std::memory_order_relaxed);
  const std::size_t write = s.write_index.load(std::memory_order_acquire);
  const std::size_t n = std::min(fill(write, read, s.capacity), out.size());
  const std::size_t at = read % s.capacity;
  const std::size_t first = std::min(n, s.capacity - at);
  std::copy_n(s.data.get() + at, first, out.data());
  std::copy_n(s.data.get(), n - first, out.data() + first);
  s.read_index.store((read + n) % (2 * s.capacity), std::memory_order_release);
  return n;
}

void RingConsumer::drain() {
  if (!state_) return;
  // Samples pushed after the write index is loaded here stay queued.
  state_->read_index.store(state_->write_index.load(std::memory_order_acquire),
                           std::memory_order_release);
}

std::size_t RingConsumer::size() const {
  if (!state_) return 0;
  return fill(state_->write_index.load(std::memory_order_acquire),
              state_->read_index.load(std::memory_order_relaxed), state_->capacity);
}

bool RingConsumer::has_producer() const {
  // False does not mean empty: samples pushed before the release can still be popped.
  return state_ && state_->has_producer.load(std::memory_order_acquire);
}

std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto state = std::make_shared<detail::RingState>(capacity);
  return {RingProducer(state), RingConsumer(state)};
}

}  // namespace sonvex_audio::engine

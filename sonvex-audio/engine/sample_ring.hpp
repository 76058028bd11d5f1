#pragma once
// A lock-free ring of f32 samples between the engine (producer, owner thread) and
// one stream's data callback (consumer, the stream's thread).
//
// Indices run modulo twice the capacity, so a full ring and an empty ring differ.
// Each side publishes its own index with release order and reads the other's with
// acquire order. The memory lives until both ends are gone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace sonvex_audio::engine {

// Samples a ring holds for a device: floor(rate × buffer_ms × channels / 1000),
// and never fewer than 16384.
[[nodiscard]] std::size_t ring_capacity(std::uint32_t sample_rate_hz, std::size_t buffer_ms,
                                        std::size_t channels);

namespace detail {
struct RingState {
  explicit RingState(std::size_t capacity);
  std::unique_ptr<float[]> data;
  std::size_t capacity;
  alignas(64) std::atomic<std::size_t> write_index{0};
  alignas(64) std::atomic<std::size_t> read_index{0};
  std::atomic<bool> has_producer{true};
};
}  // namespace detail

// Thread: the owner thread only. Owns: a share of the ring.
class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&& other) noexcept;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;
  ~RingProducer() { release(); }

  // Pushes as much as there is room for; returns the number of samples taken.
  std::size_t push(std::span<const float> samples);
  // Samples waiting for the consumer.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  [[nodiscard]] bool is_valid() const { return state_ != nullptr; }
  // Marks the ring as having no producer and gives up this end.
  void release();

 private:
  std::shared_ptr<detail::RingState> state_;
};

// Thread: the stream's data callback only. Owns: a share of the ring.
class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}

  // Real-time: copies up to out.size() samples; returns how many it took.
  std::size_t pop(std::span<float> out);
  // Real-time: discards everything waiting (the read index jumps to the write index).
  void drain();
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool has_producer() const;

 private:
  std::shared_ptr<detail::RingState> state_;
};

[[nodiscard]] std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity);

}  // namespace sonvex_audio::engine

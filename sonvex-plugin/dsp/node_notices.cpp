/*
 * Carries notices about nodes from the posting thread to a writer thread. A post claims a free
 * slot by compare-and-swap, copies its values into fixed arrays, marks the slot full and wakes the
 * writer, which formats the line and frees the slot. A slot's state decides who may touch its
 * fields, so no lock is needed. With all 16 slots taken, a post gives up and returns false.
 */
#include "sonvex-plugin/dsp/node_notices.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "sonvex-log/log.hpp"

namespace sonvex_plugin::dsp {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_plugin::dsp");
  return l;
}

// A slot goes from kEmpty to kWriting to kFull and back: the poster takes the first two steps, the
// writer the last.
constexpr int kEmpty = 0;
constexpr int kWriting = 1;
constexpr int kFull = 2;

enum class NoticeKind { CutOff, Failed };

}  // namespace

struct NodeNotices::Shared {
  struct Slot {
    std::atomic<int> state{kEmpty};
    NoticeKind kind = NoticeKind::CutOff;
    std::array<char, 128> id{};
    std::size_t id_size = 0;
    std::uint32_t times = 0;
    std::uint32_t took_us = 0;
    std::uint32_t share_us = 0;
    PluginErrorKind error_kind = PluginErrorKind::Runtime;
    std::array<char, 256> error{};
    std::size_t error_size = 0;
  };
  std::array<Slot, 16> slots;
  std::atomic<std::uint32_t> generation{0};
  std::atomic<bool> stopping{false};

  void wake() {
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
  }

  static void write(const Slot& slot) {
    const std::string_view id(slot.id.data(), slot.id_size);
    if (slot.kind == NoticeKind::CutOff) {
      logger()->error(
          "[plugins] dsp node {} overran its share of the block {} times in a row (last {} µs of "
          "{} µs), cut off until the plugin is enabled again",
          id, slot.times, slot.took_us, slot.share_us);
      return;
    }
    const auto error =
        PluginError::make(slot.error_kind, std::string(slot.error.data(), slot.error_size))
            .display();
    if (slot.times <= 1) {
      logger()->warn("[plugins] dsp node {} failed: {}", id, error);
    } else {
      logger()->error(
          "[plugins] dsp node {} failed {} frames in a row, skipping it until the plugin is "
          "enabled again: {}",
          id, slot.times, error);
    }
  }

  void drain() {
    for (auto& slot : slots) {
      if (slot.state.load(std::memory_order_acquire) != kFull) continue;
      write(slot);
      // Freed only after the line is written, as a poster may overwrite the fields from here on.
      slot.state.store(kEmpty, std::memory_order_release);
    }
  }

  // A free slot, now being written, or none.
  Slot* claim() noexcept {
    for (auto& slot : slots) {
      int expected = kEmpty;
      // Acquire pairs with the release in drain, so the writer's reads of the old notice are over
      // before the new one is filled in.
      if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
        return &slot;
      }
    }
    return nullptr;
  }

  void publish(Slot& slot, std::string_view node_id) noexcept {
    slot.id_size = std::min(node_id.size(), slot.id.size());
    std::copy_n(node_id.data(), slot.id_size, slot.id.data());
    // The release comes after all fields are set, so a writer that sees kFull also sees them.
    slot.state.store(kFull, std::memory_order_release);
    wake();
  }

  void run() {
    while (true) {
      // Read before draining: a notice published behind the scan changes the generation, so the
      // wait below returns at once and doesn't sleep on it.
      const auto seen = generation.load(std::memory_order_acquire);
      drain();
      // Checked after the drain, so notices already full at the stop are still written.
      if (stopping.load(std::memory_order_acquire)) return;
      generation.wait(seen, std::memory_order_acquire);
    }
  }
};

NodeNotices::NodeNotices() : shared_(std::make_shared<Shared>()) {}

NodeNotices::~NodeNotices() {
  shared_->stopping.store(true, std::memory_order_release);
  shared_->wake();
  if (writer_.joinable()) (void)writer_.join_for(std::chrono::seconds(1));
}

void NodeNotices::start() {
  std::call_once(started_, [this] {
    // The thread holds the shared state and not `this`, so the slots stay valid if it outlasts the
    // destructor's one-second join.
    auto thread =
        sonvex_audio::thread::NamedThread::start("sonvex-dsp-note", [s = shared_] { s->run(); });
    if (!thread) {
      logger()->warn("[plugins] dsp notices will not be written: {}", thread.error());
      return;
    }
    writer_ = std::move(*thread);
  });
}

bool NodeNotices::post_cut_off(std::string_view node_id, std::uint32_t times, std::uint32_t took_us,
                               std::uint32_t share_us) noexcept {
  auto* slot = shared_->claim();
  if (!slot) return false;
  slot->kind = NoticeKind::CutOff;
  slot->times = times;
  slot->took_us = took_us;
  slot->share_us = share_us;
  shared_->publish(*slot, node_id);
  return true;
}

bool NodeNotices::post_failure(std::string_view node_id, std::uint32_t in_a_row,
                               const PluginError& error) noexcept {
  auto* slot = shared_->claim();
  if (!slot) return false;
  slot->kind = NoticeKind::Failed;
  slot->times = in_a_row;
  slot->error_kind = error.kind;
  slot->error_size = std::min(error.text.size(), slot->error.size());
  std::copy_n(error.text.data(), slot->error_size, slot->error.data());
  shared_->publish(*slot, node_id);
  return true;
}

}  // namespace sonvex_plugin::dsp

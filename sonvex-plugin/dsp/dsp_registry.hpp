#pragma once
// The registry of plugin processing nodes, as a shared handle: copies refer to one
// registry. It keeps the nodes of the enabled "dsp" plugins in node order and
// hands the audio chain a processor that runs them for the entries "Plugins" and
// "Plugin:{id}". A node that fails 50 blocks in a row is skipped until its plugin
// is registered again. The audio thread never waits for a plugin: a node whose
// instance is busy elsewhere (an event, a message, a timer) lets the block pass as it
// came, and one that takes more than its share of the block (a quarter of the
// block's duration, at least 2 ms) twice in a row skips the next blocks and, after kMaxNodeOverruns
// in a row, is cut off until its plugin is registered again, with a line written off the audio
// thread.
//
// Thread: any; the processor and the runs belong to the audio thread. Lock order:
// the registry's (read, held for the whole pass) before an instance's, which the
// runs only try.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/plugin_processor.hpp"
#include "sonvex-plugin/dsp/node_notices.hpp"
#include "sonvex-plugin/plugin_error.hpp"
#include "sonvex-plugin/plugin_instance.hpp"
#include "sonvex-plugin/poisonable.hpp"

namespace sonvex_plugin::dsp {

// Failed blocks in a row after which a node is skipped.
inline constexpr std::uint32_t kMaxNodeFailures = 50;
// Overruns of its share of the block in a row after which a node is cut off.
inline constexpr std::uint32_t kMaxNodeOverruns = 3;
// A node's share of the block's duration: 1 / kNodeShareDivisor, at least
// kMinNodeShareUs (a short block is no reason to cut a node off for a preemption).
inline constexpr std::uint32_t kNodeShareDivisor = 4;
inline constexpr std::uint32_t kMinNodeShareUs = 2000;
// Every node runs at this rate.
inline constexpr std::uint32_t kNodeSampleRate = 48000;

struct DspNode {
  DspNode() = default;
  DspNode(std::string id, bool first = false, bool allow_multiple_nodes = false,
          SharedInstance instance = nullptr, std::optional<std::string> insert_after = {})
      : id(std::move(id)),
        insert_after(std::move(insert_after)),
        instance(std::move(instance)),
        first(first),
        allow_multiple_nodes(allow_multiple_nodes) {}
  DspNode(DspNode&& other) noexcept { *this = std::move(other); }
  DspNode& operator=(DspNode&& other) noexcept {
    id = std::move(other.id);
    insert_after = std::move(other.insert_after);
    instance = std::move(other.instance);
    failures.store(other.failures.load(std::memory_order_relaxed), std::memory_order_relaxed);
    overruns.store(other.overruns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    skips.store(other.skips.load(std::memory_order_relaxed), std::memory_order_relaxed);
    busy.store(other.busy.load(std::memory_order_relaxed), std::memory_order_relaxed);
    cut_off.store(other.cut_off.load(std::memory_order_relaxed), std::memory_order_relaxed);
    first = other.first;
    allow_multiple_nodes = other.allow_multiple_nodes;
    return *this;
  }

  std::string id;                           // the plugin id; "Plugin:{id}" in the chain
  std::optional<std::string> insert_after;  // kept for the chain rewrite; not read here
  SharedInstance instance;                  // null: a node that only holds a place
  // Failed process calls in a row; counted by passes that hold the lock shared.
  mutable std::atomic<std::uint32_t> failures{0};
  // Calls over the share in a row, and the blocks still to skip after the last one.
  mutable std::atomic<std::uint32_t> overruns{0};
  mutable std::atomic<std::uint32_t> skips{0};
  // Blocks passed on untouched because the instance was busy elsewhere.
  mutable std::atomic<std::uint64_t> busy{0};
  mutable std::atomic<bool> cut_off{false};  // overran kMaxNodeOverruns in a row
  bool first = false;                        // sorts before the other nodes
  bool allow_multiple_nodes = false;         // may appear in the chain more than once
};

class DspRegistry {
 public:
  DspRegistry();

  // AlreadyExists "dsp node {id} already registered" (the first stays), or Runtime
  // "dsp registry poisoned".
  std::expected<void, PluginError> register_node(DspNode node);
  // Removes every node of the plugin; none is not an error.
  std::expected<void, PluginError> unregister_plugin(std::string_view id);
  // Node order: `first` nodes, then the others, each group by ascending id. Empty
  // when the lock is poisoned.
  [[nodiscard]] std::vector<std::string> node_ids() const;
  // The ids of the nodes that may appear more than once, in node order.
  [[nodiscard]] std::vector<std::string> multi_node_list() const;

  // A new processor bound to this registry, for AudioDsp::set_plugin_processor.
  [[nodiscard]] std::unique_ptr<sonvex_audio::dsp::PluginProcessor> processor() const;

  // Every node in node order on the same block, without a node index.
  void run_all(std::vector<float>& samples, std::uint32_t channels, std::uint32_t sample_rate,
               double queued_ms) const;
  // The first node named `id`, with the occurrence as its node index.
  void run_named(std::string_view id, std::uint32_t occurrence, std::vector<float>& samples,
                 std::uint32_t channels, std::uint32_t sample_rate, double queued_ms) const;
  // One node on one block: tries the instance's lock (busy: the block passes as it
  // came), counts failures, tells the first and the fiftieth, times the call against
  // the node's share, and zeroes non-finite samples unless bypassed. `notices` takes
  // the failure and cut-off lines; none: they are not written.
  static void run_node(const DspNode& node, std::optional<std::uint32_t> node_index,
                       std::vector<float>& samples, std::uint32_t channels,
                       std::uint32_t sample_rate, double queued_ms, NodeNotices* notices = nullptr);

  // True while a node is registered; read without the lock.
  [[nodiscard]] bool has_nodes() const { return state_->has_nodes.load(std::memory_order_acquire); }
  // Test hook: behave as if a writer had been left by an exception.
  void poison_for_testing() { state_->nodes.poison_for_testing(); }

 private:
  struct State {
    Poisonable<std::vector<DspNode>, std::shared_mutex> nodes;  // kept in node order
    std::atomic<bool> has_nodes{false};
    NodeNotices notices;  // started with the first node
  };
  std::shared_ptr<State> state_;
};

}  // namespace sonvex_plugin::dsp

#include "sonvex-plugin/dsp/dsp_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace sonvex_plugin::dsp {

namespace {

constexpr std::string_view kAll = "Plugins";
constexpr std::string_view kNamedPrefix = "Plugin:";
// Room for the chain's largest block, so that a pass never allocates.
constexpr std::size_t kScratchSamples = 32'768;

bool before(const DspNode& a, const DspNode& b) {
  if (a.first != b.first) return a.first;
  return a.id < b.id;
}

PluginError poisoned() { return runtime_error("dsp registry poisoned"); }

// Runs the nodes an entry names on a copy of the block the size it came in.
class RegistryProcessor final : public sonvex_audio::dsp::PluginProcessor {
 public:
  explicit RegistryProcessor(DspRegistry registry) : registry_(std::move(registry)) {
    scratch_.reserve(kScratchSamples);
  }

  void process(std::string_view entry, std::size_t occurrence, std::span<float> samples,
               std::size_t channels, double queued_ms) override {
    if (!registry_.has_nodes()) return;
    const bool all = entry == kAll;
    if (!all && !entry.starts_with(kNamedPrefix)) return;
    scratch_.assign(samples.begin(), samples.end());
    const auto ch = static_cast<std::uint32_t>(channels);
    if (all) {
      registry_.run_all(scratch_, ch, kNodeSampleRate, queued_ms);
    } else {
      registry_.run_named(entry.substr(kNamedPrefix.size()), static_cast<std::uint32_t>(occurrence),
                          scratch_, ch, kNodeSampleRate, queued_ms);
    }
    std::copy_n(scratch_.begin(), std::min(scratch_.size(), samples.size()), samples.begin());
  }

 private:
  DspRegistry registry_;
  std::vector<float> scratch_;
};

}  // namespace

DspRegistry::DspRegistry() : state_(std::make_shared<State>()) {}

std::expected<void, PluginError> DspRegistry::register_node(DspNode node) {
  auto nodes = state_->nodes.lock();
  if (!nodes) return std::unexpected(poisoned());
  auto& list = **nodes;
  if (std::any_of(list.begin(), list.end(), [&](const auto& n) { return n.id == node.id; })) {
    return std::unexpected(PluginError::make(
        PluginErrorKind::AlreadyExists, fmt::format("dsp node {} already registered", node.id)));
  }
  state_->notices.start();
  list.push_back(std::move(node));
  std::stable_sort(list.begin(), list.end(), before);
  state_->has_nodes.store(true, std::memory_order_release);
  return {};
}

std::expected<void, PluginError> DspRegistry::unregister_plugin(std::string_view id) {
  auto nodes = state_->nodes.lock();
  if (!nodes) return std::unexpected(poisoned());
  std::erase_if(**nodes, [&](const auto& n) { return n.id == id; });
  state_->has_nodes.store(!(*nodes)->empty(), std::memory_order_release);
  return {};
}

std::vector<std::string> DspRegistry::node_ids() const {
  std::vector<std::string> ids;
  if (auto nodes = state_->nodes.lock_shared()) {
    for (const auto& n : **nodes) ids.push_back(n.id);
  }
  return ids;
}

std::vector<std::string> DspRegistry::multi_node_list() const {
  std::vector<std::string> ids;
  if (auto nodes = state_->nodes.lock_shared()) {
    for (const auto& n : **nodes) {
      if (n.allow_multiple_nodes) ids.push_back(n.id);
    }
  }
  return ids;
}

std::unique_ptr<sonvex_audio::dsp::PluginProcessor> DspRegistry::processor() const {
  return std::make_unique<RegistryProcessor>(*this);
}

void DspRegistry::run_all(std::vector<float>& samples, std::uint32_t channels,
                          std::uint32_t sample_rate, double queued_ms) const {
  auto nodes = state_->nodes.lock_shared();
  if (!nodes) return;
  for (const auto& node : **nodes) {
    run_node(node, std::nullopt, samples, channels, sample_rate, queued_ms, &state_->notices);
  }
}

void DspRegistry::run_named(std::string_view id, std::uint32_t occurrence,
                            std::vector<float>& samples, std::uint32_t channels,
                            std::uint32_t sample_rate, double queued_ms) const {
  auto nodes = state_->nodes.lock_shared();
  if (!nodes) return;
  for (const auto& node : **nodes) {
    if (node.id == id) {
      run_node(node, occurrence, samples, channels, sample_rate, queued_ms, &state_->notices);
      return;
    }
  }
}

void DspRegistry::run_node(const DspNode& node, std::optional<std::uint32_t> node_index,
                           std::vector<float>& samples, std::uint32_t channels,
                           std::uint32_t sample_rate, double queued_ms, NodeNotices* notices) {
  using Clock = std::chrono::steady_clock;
  if (node.failures.load(std::memory_order_acquire) >= kMaxNodeFailures) return;
  if (node.cut_off.load(std::memory_order_acquire)) return;
  if (!node.instance) return;
  if (node.skips.load(std::memory_order_relaxed) > 0) {
    node.skips.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  std::expected<bool, PluginError> result;
  Clock::duration took{};
  try {
    // Never waits: an event or message handler of the plugin may run elsewhere for as
    // long as it likes, and the voice must not wait for it.
    auto instance = node.instance->try_lock();
    if (!instance) {
      node.busy.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!**instance) return;
    ProcessFrame frame{node_index, samples, channels, queued_ms, sample_rate};
    const auto start = Clock::now();
    result = (**instance)->process(frame);
    took = Clock::now() - start;
  } catch (...) {
    // The guard has marked the instance poisoned: the node is skipped from now on.
    return;
  }
  const auto frames = samples.size() / std::max<std::uint32_t>(channels, 1);
  const auto share_us =
      std::max(kMinNodeShareUs, static_cast<std::uint32_t>(frames * 1'000'000 /
                                                           std::max<std::uint32_t>(sample_rate, 1) /
                                                           kNodeShareDivisor));
  const auto took_us = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
                             std::numeric_limits<std::uint32_t>::max()));
  if (took_us > share_us) {
    const std::uint32_t times = node.overruns.fetch_add(1, std::memory_order_relaxed) + 1;
    if (times >= kMaxNodeOverruns) {
      node.cut_off.store(true, std::memory_order_release);
      if (notices) (void)notices->post_cut_off(node.id, times, took_us, share_us);
    } else {
      // One late call alone is forgiven: a preemption of the audio thread, or a first
      // call that pages its code in, is no fault of the node's, and a skipped block is
      // heard. From the second in a row, room for the blocks the late ones cost.
      node.skips.store(times - 1, std::memory_order_relaxed);
    }
  } else {
    node.overruns.store(0, std::memory_order_relaxed);
  }
  if (result) {
    node.failures.store(0, std::memory_order_release);
    if (!*result) {
      // Branch-free so that it vectorises: NaN fails the comparison, infinity
      // exceeds the largest float.
      for (float& x : samples) x = std::fabs(x) <= std::numeric_limits<float>::max() ? x : 0.0f;
    }
    return;
  }
  // Told only on the first and the fiftieth failure in a row, by the notices' thread:
  // a log line allocates and takes the sink's lock.
  const std::uint32_t in_a_row = node.failures.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (in_a_row != 1 && in_a_row != kMaxNodeFailures) return;
  if (notices) (void)notices->post_failure(node.id, in_a_row, result.error());
}

}  // namespace sonvex_plugin::dsp

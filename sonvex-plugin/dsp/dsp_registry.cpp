#include "sonvex-plugin/dsp/dsp_registry.hpp"

#include <algorithm>

namespace sonvex_plugin::dsp {

namespace {

// Runs the nodes an entry names; no node can run anything yet.
class RegistryProcessor final : public sonvex_audio::dsp::PluginProcessor {
 public:
  void process(std::string_view, std::size_t, std::span<float>, std::size_t, double) override {}
};

}  // namespace

DspRegistry::DspRegistry() : state_(std::make_shared<State>()) {}

bool DspRegistry::register_node(DspNodeInfo node) {
  std::lock_guard lock(state_->mutex);
  auto& nodes = state_->nodes;
  if (std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == node.id; })) {
    return false;
  }
  auto before = [](const DspNodeInfo& a, const DspNodeInfo& b) {
    if (a.first != b.first) return a.first;
    return a.id < b.id;
  };
  nodes.insert(std::upper_bound(nodes.begin(), nodes.end(), node, before), std::move(node));
  return true;
}

void DspRegistry::unregister_plugin(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->nodes, [&](const auto& n) { return n.id == id; });
}

std::vector<std::string> DspRegistry::node_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& n : state_->nodes) ids.push_back(n.id);
  return ids;
}

std::vector<std::string> DspRegistry::multi_node_list() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& n : state_->nodes) {
    if (n.allow_multiple) ids.push_back(n.id);
  }
  return ids;
}

std::unique_ptr<sonvex_audio::dsp::PluginProcessor> DspRegistry::processor() const {
  return std::make_unique<RegistryProcessor>();
}

}  // namespace sonvex_plugin::dsp

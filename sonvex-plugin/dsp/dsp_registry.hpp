#pragma once
// The registry of plugin processing nodes, as a shared handle: copies refer to one
// registry. A stand-in: it keeps node ids and their placement flags for the chain
// rewrite, and its processor runs nothing until plugins can supply nodes.
//
// Thread: any; the processor runs on the audio thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sonvex-audio/dsp/plugin_processor.hpp"

namespace sonvex_plugin::dsp {

struct DspNodeInfo {
  std::string id;               // the plugin id
  bool first = false;           // sorts before the other nodes
  bool allow_multiple = false;  // may appear in the chain more than once
};

class DspRegistry {
 public:
  DspRegistry();

  // Adds a node; a second node with the same id is refused (false).
  bool register_node(DspNodeInfo node);
  void unregister_plugin(const std::string& id);
  // Node order: `first` nodes, then the others, each group by ascending id.
  [[nodiscard]] std::vector<std::string> node_ids() const;
  // The ids of the nodes that may appear more than once, in node order.
  [[nodiscard]] std::vector<std::string> multi_node_list() const;

  // A new processor bound to this registry, for AudioDsp::set_plugin_processor.
  [[nodiscard]] std::unique_ptr<sonvex_audio::dsp::PluginProcessor> processor() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<DspNodeInfo> nodes;  // guarded by mutex; kept in node order
  };
  std::shared_ptr<State> state_;
};

}  // namespace sonvex_plugin::dsp

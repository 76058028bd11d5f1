#pragma once
// Keeps the processing chain's plugin entries in step with the registered nodes.
// An entry "Plugin:{id}" runs one node; "Plugins" stands for every node that has no
// entry of its own. Comparisons are exact and case-sensitive.
#include <string>
#include <vector>

namespace sonvex_core::plugins::chain {

// Rewrites the chain in place so that it names exactly the registered nodes:
// entries of unknown ids go, a node that may not repeat keeps its first entry, the
// first "Plugins" is replaced by the nodes still missing (in node order), and any
// node still missing after that is inserted after the last node entry, else after
// "AEC", else at the end. Never fails; a second run changes nothing unless the chain
// held "Plugins" twice.
void sync_plugin_nodes(std::vector<std::string>& chain, const std::vector<std::string>& node_ids,
                       const std::vector<std::string>& multi_ids);

}  // namespace sonvex_core::plugins::chain

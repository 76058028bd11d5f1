/*
 * Works in three passes over one chain: prune unusable entries, expand the first "Plugins", then
 * place whatever is still missing. The passes share the set of ids already present, so a node
 * placed by one is not inserted again by the next.
 */
#include "sonvex-core/plugins/chain.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

namespace sonvex_core::plugins::chain {

namespace {

constexpr std::string_view kNodePrefix = "Plugin:";
constexpr std::string_view kAllNodes = "Plugins";
constexpr std::string_view kAec = "AEC";

bool is_node_entry(std::string_view entry) {
  return entry.size() >= kNodePrefix.size() && entry.starts_with(kNodePrefix);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void sync_plugin_nodes(std::vector<std::string>& chain, const std::vector<std::string>& node_ids,
                       const std::vector<std::string>& multi_ids) {
  std::set<std::string, std::less<>> seen;
  std::erase_if(chain, [&](const std::string& entry) {
    if (!is_node_entry(entry)) return false;
    std::string id = entry.substr(kNodePrefix.size());
    if (!contains(node_ids, id)) return true;
    // A repeatable id is still recorded, or the later passes would add one more entry for it.
    if (contains(multi_ids, id)) {
      seen.insert(std::move(id));
      return false;
    }
    return !seen.insert(std::move(id)).second;
  });

  // Moving the position along keeps node order: from 1, "a" lands at 1 and "b" at 2. An id listed
  // twice is inserted once.
  auto insert_missing = [&](std::size_t at) {
    for (const auto& id : node_ids) {
      if (!seen.insert(id).second) continue;
      chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at++),
                   std::string(kNodePrefix) + id);
    }
  };

  if (auto all = std::find(chain.begin(), chain.end(), kAllNodes); all != chain.end()) {
    // Taken as an index because the erase invalidates the iterator.
    const auto at = static_cast<std::size_t>(all - chain.begin());
    chain.erase(all);
    insert_missing(at);
  }

  std::size_t at = chain.size();
  auto last_node = std::find_if(chain.rbegin(), chain.rend(),
                                [](const std::string& e) { return is_node_entry(e); });
  if (last_node != chain.rend()) {
    // The distance from the reverse end is already the index just past the entry: with the last
    // node at index 0 of three, it gives 1.
    at = static_cast<std::size_t>(chain.rend() - last_node);
  } else if (auto aec = std::find(chain.begin(), chain.end(), kAec); aec != chain.end()) {
    at = static_cast<std::size_t>(aec - chain.begin()) + 1;
  }
  insert_missing(at);
}

}  // namespace sonvex_core::plugins::chain

/*
 * Keeps node ids in a map under a reader-writer lock: connecting sets an entry and disconnecting
 * erases it, so a missing id reads as not connected. A repeated Connect leaves one entry, which a
 * single Disconnect removes.
 */
#include "corrin/api/agent_registry.h"

#include <algorithm>
#include <mutex>

namespace kivo::api {

void AgentRegistry::Connect(const std::string& node) {
  std::unique_lock lock(mu_);
  conns_[node] = true;
}

void AgentRegistry::Disconnect(const std::string& node) {
  std::unique_lock lock(mu_);
  conns_.erase(node);
}

bool AgentRegistry::Connected(const std::string& node) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(node);
  return it != conns_.end() && it->second;
}

std::vector<std::string> AgentRegistry::Nodes() const {
  std::vector<std::string> nodes;
  {
    std::shared_lock lock(mu_);
    for (const auto& [node, connected] : conns_) {
      if (connected) nodes.push_back(node);
    }
  }
  // The map has no order. Sorting the copy after the lock is released keeps writers from waiting
  // for it.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace kivo::api

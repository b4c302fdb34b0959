#pragma once

// AgentRegistry is the set of node ids whose agents are connected now, as the API handlers see
// it. Only the agent endpoint's two notifications change it (Connect, Disconnect); the endpoint
// leaves out the Disconnect of a connection that a later one of the same node has replaced.
// Thread-safe: readers take the reader lock, the notifications the writer lock, briefly.

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::api {

class AgentRegistry {
 public:
  AgentRegistry() = default;
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  void Connect(const std::string& node);
  void Disconnect(const std::string& node);

  bool Connected(const std::string& node) const;
  // The connected node ids in ascending byte order.
  std::vector<std::string> Nodes() const;

 private:
  mutable std::shared_mutex mu_;  // guards conns_
  std::unordered_map<std::string, bool> conns_;
};

}  // namespace kivo::api

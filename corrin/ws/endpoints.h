#pragma once

// corrin's two WebSocket endpoints, as the HTTP server's route table files them:
// "/ws/agent", through which the agents join, and "/ws/deployments/<id>", through which a browser
// watches one deployment.

#include <chrono>
#include <map>
#include <string>

#include "corrin/http/request.h"

namespace kivo::store {
class EventWriter;
class Store;
}  // namespace kivo::store

namespace kivo::ws {

class AgentLink;
class EventLog;

// Time limits of every WebSocket connection: the handshake, and silence from the peer. After half
// of idle without a byte from the peer a ping goes out; after all of it the connection closes, so a
// vanished peer is noticed (and its agent unfiled) within idle.
struct Timeouts {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
};

// Who may connect as an agent. With perNode set, it alone decides: a connection must name a listed
// node and carry that node's token. Otherwise every node shares token; an empty one admits no one.
struct AgentAuth {
  std::string token{};
  std::map<std::string, std::string> perNode{};
};

// The handler of "/ws/agent": checks the token and the node query, upgrades, files the connection
// with agents (replacing and closing an earlier one of the node), writes its queued commands and
// reads its replies (to the waiting calls) and events (to writer, which records and then publishes
// them, in arrival order). agents and writer must outlive every connection.
http::StreamHandler AgentEndpoint(AgentLink& agents, store::EventWriter& writer, AgentAuth auth,
                                  Timeouts timeouts = {});

// The handler of "/ws/deployments/<id>": the deployment's last 200 stored log lines as backfill
// frames, then every event stored for it, in order, until the browser goes away.
http::StreamHandler DeploymentEndpoint(EventLog& events, const store::Store& st,
                                       Timeouts timeouts = {});

}  // namespace kivo::ws

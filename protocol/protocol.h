#pragma once

// The records and frames that cross the agent socket between corrin and its agents, and the
// Event that corrin forwards to browsers. Every frame is one JSON object in one text message.
// Command, reply and backfill frames are built as keyed tables (members in ascending key order);
// an event keeps the record's member order.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace kivo::protocol {

namespace bj = boost::json;

// One step of a deployment's life.
struct Event {
  std::string deploymentId;
  std::string kind;   // "progress", "status" or "log"
  std::string state;  // written only when not empty
  std::string stage;
  std::string line;
  std::string containerId;
  std::int64_t at = 0;  // Unix milliseconds on the sender's clock

  bool operator==(const Event&) const = default;
};

// The data of a "deploy" command.
struct DeployRequest {
  std::string deploymentId;
  std::string sandboxId;  // empty means absent
  std::string repository;
  std::string branch;
  int hostPort = 0;  // 0 means absent
  std::map<std::string, std::string> env;
  std::string username;
  std::string password;

  bool operator==(const DeployRequest&) const = default;
};

// One gateway route value for a sandbox.
struct RouteOverride {
  std::string key;
  std::string value;
  bool targetOcp = false;

  bool operator==(const RouteOverride&) const = default;
};

// One repository an agent serves.
struct RepoInfo {
  std::string name;
  std::string path;
  std::string defaultBranch;  // written only when not empty

  bool operator==(const RepoInfo&) const = default;
};

inline constexpr const char* kKindProgress = "progress";
inline constexpr const char* kKindStatus = "status";
inline constexpr const char* kKindLog = "log";
inline constexpr const char* kStateRunning = "RUNNING";
inline constexpr const char* kStateFailed = "FAILED";
inline constexpr const char* kStateQueued = "QUEUED";
inline constexpr const char* kStateStopped = "STOPPED";

// Record encodings: the JSON objects peers read, members left out where they read as absent.
// withAll writes every member (a sandbox deploy); otherwise empty sandboxId, zero hostPort and
// an empty env are left out (a direct deploy).
bj::object ToJSON(const DeployRequest& r, bool withAll = false);
bj::object ToJSON(const RouteOverride& r);
bj::object ToJSON(const RepoInfo& r);

// Record decodings: strict (wrong member types are errors); unknown members are ignored.
base::Result<Event> EventFromJSON(const bj::value& v);
base::Result<DeployRequest> DeployRequestFromJSON(const bj::value& v);
base::Result<RouteOverride> RouteOverrideFromJSON(const bj::value& v);
base::Result<RepoInfo> RepoInfoFromJSON(const bj::value& v);

// Frames, as the text of one WebSocket message.
std::string EncodeEvent(const Event& e);
// A command: op, optional id, optional data (members sorted: data, id, op).
std::string EncodeCommand(const std::string& op, const std::string* id, const bj::value* data);
// A reply: data (null on failure), error when not empty, id, ok, op "reply".
std::string EncodeReply(const std::string& id, bool ok, const std::string& error, const bj::value& data);
// A backfill line for browsers: at 0, backfill true, deploymentId, kind "log", line.
std::string EncodeBackfill(const std::string& deploymentId, const std::string& line);

// A command as an agent reads it: op, id and data kept raw.
struct Command {
  std::string op;
  std::string id;
  bj::value data;  // null when absent
};
base::Result<Command> DecodeCommand(std::string_view frame);

// A reply as corrin reads it.
struct Reply {
  std::string op;
  std::string id;
  bool ok = false;
  std::string error;
  bj::value data;
};

// An agent frame as corrin reads it: a reply (has op) or an event (no op).
struct AgentFrame {
  bool hasOp = false;
  bj::value op;     // the op member as sent (may be a non-text value)
  bj::object raw;   // every member of the frame
};
// The frame must be a JSON object (first value of the text; the rest is ignored).
// sp holds the frame's members; see base::json::ParseOne.
base::Result<AgentFrame> DecodeAgentFrame(std::string_view frame, bj::storage_ptr sp = {});
base::Result<Reply> ReplyFromFrame(const AgentFrame& frame);
base::Result<Event> EventFromFrame(const AgentFrame& frame);

// Unix milliseconds now.
std::int64_t NowMillis();

}  // namespace kivo::protocol

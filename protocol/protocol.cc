/*
 * Converts deployment records and socket frames between C++ structs and JSON text. Incoming text
 * is parsed once, then an ObjectDecoder fills a struct and reports wrong types. On corrin's side
 * DecodeAgentFrame comes first, and its result goes on to ReplyFromFrame or EventFromFrame
 * depending on hasOp. Outgoing commands and replies are built as objects, while events and
 * backfill lines are appended straight to a string.
 */
#include "protocol/protocol.h"

#include <chrono>

#include <boost/json.hpp>

#include "base/json.h"

namespace kivo::protocol {

namespace json = base::json;

// An empty sandboxId, a zero hostPort and an empty env are dropped unless withAll is set. The
// other members are written even when empty.
bj::object ToJSON(const DeployRequest& r, bool withAll) {
  bj::object o;
  o["deploymentId"] = r.deploymentId;
  if (withAll || !r.sandboxId.empty()) o["sandboxId"] = r.sandboxId;
  o["repository"] = r.repository;
  o["branch"] = r.branch;
  if (withAll || r.hostPort != 0) o["hostPort"] = r.hostPort;
  if (withAll || !r.env.empty()) o["env"] = json::FromMap(r.env);
  o["username"] = r.username;
  o["password"] = r.password;
  return o;
}

bj::object ToJSON(const RouteOverride& r) {
  bj::object o;
  o["key"] = r.key;
  o["value"] = r.value;
  o["targetOcp"] = r.targetOcp;
  return o;
}

bj::object ToJSON(const RepoInfo& r) {
  bj::object o;
  o["name"] = r.name;
  o["path"] = r.path;
  if (!r.defaultBranch.empty()) o["defaultBranch"] = r.defaultBranch;
  return o;
}

base::Result<Event> EventFromJSON(const bj::value& v) {
  Event e;
  auto status = json::ObjectDecoder("protocol.Event")
                    .Str("deploymentId", e.deploymentId)
                    .Str("kind", e.kind)
                    .Str("state", e.state)
                    .Str("stage", e.stage)
                    .Str("line", e.line)
                    .Str("containerId", e.containerId)
                    .Int("at", e.at)
                    .Decode(v);
  // The decoder's error is passed on unchanged, and the partly filled record is dropped.
  if (!status) return std::unexpected(status.error());
  return e;
}

// ToJSON may leave out sandboxId, hostPort and env, so the defaults that r starts with have to
// mean absent.
base::Result<DeployRequest> DeployRequestFromJSON(const bj::value& v) {
  DeployRequest r;
  auto status = json::ObjectDecoder("protocol.DeployRequest")
                    .Str("deploymentId", r.deploymentId)
                    .Str("sandboxId", r.sandboxId)
                    .Str("repository", r.repository)
                    .Str("branch", r.branch)
                    .Int("hostPort", r.hostPort)
                    .StrMap("env", r.env)
                    .Str("username", r.username)
                    .Str("password", r.password)
                    .Decode(v);
  if (!status) return std::unexpected(status.error());
  return r;
}

base::Result<RouteOverride> RouteOverrideFromJSON(const bj::value& v) {
  RouteOverride r;
  auto status = json::ObjectDecoder("protocol.RouteOverride")
                    .Str("key", r.key)
                    .Str("value", r.value)
                    .Bool("targetOcp", r.targetOcp)
                    .Decode(v);
  if (!status) return std::unexpected(status.error());
  return r;
}

base::Result<RepoInfo> RepoInfoFromJSON(const bj::value& v) {
  RepoInfo r;
  auto status = json::ObjectDecoder("protocol.RepoInfo")
                    .Str("name", r.name)
                    .Str("path", r.path)
                    .Str("defaultBranch", r.defaultBranch)
                    .Decode(v);
  if (!status) return std::unexpected(status.error());
  return r;
}

// Written directly, in ToJSON's member order: every event an agent sends is encoded once here on
// the way to its watchers, and building the object first cost as much as the rest of the path.
std::string EncodeEvent(const Event& e) {
  // An event with id "d1", kind "log", line "hi" and at 5 gives
  // {"deploymentId":"d1","kind":"log","line":"hi","at":5}. A member added to Event must be added
  // here by hand, in the reserve sum as well.
  std::string out;
  // Only an estimate to avoid regrowing: escaped characters can make the text longer, and the
  // string then grows as usual.
  out.reserve(48 + e.deploymentId.size() + e.kind.size() + e.state.size() + e.stage.size() +
              e.line.size() + e.containerId.size());
  // Starts with a comma, so it may only be used after deploymentId has been written. The key is
  // not escaped and must be a plain literal; the value is.
  auto member = [&out](std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::EncodeString(out, value);
  };
  out += "{\"deploymentId\":";
  json::EncodeString(out, e.deploymentId);
  // Written even when empty, unlike the four members after it.
  member("kind", e.kind);
  if (!e.state.empty()) member("state", e.state);
  if (!e.stage.empty()) member("stage", e.stage);
  if (!e.line.empty()) member("line", e.line);
  if (!e.containerId.empty()) member("containerId", e.containerId);
  out += ",\"at\":";
  out += std::to_string(e.at);
  out += '}';
  return out;
}

// A null pointer leaves the member out, but a pointer to an empty id still writes "id":"".
// Boost.JSON objects keep insertion order, so the assignments must stay in ascending key order.
std::string EncodeCommand(const std::string& op, const std::string* id, const bj::value* data) {
  bj::object o;
  if (data) o["data"] = *data;
  if (id) o["id"] = *id;
  o["op"] = op;
  return json::Encode(o);
}

std::string EncodeReply(const std::string& id, bool ok, const std::string& error, const bj::value& data) {
  bj::object o;
  o["data"] = data;
  // Depends on the text alone, not on ok: a failure with an empty error text carries no error
  // member.
  if (!error.empty()) o["error"] = error;
  o["id"] = id;
  o["ok"] = ok;
  o["op"] = "reply";
  return json::Encode(o);
}

// Written directly too: a watcher that has fallen behind catches up through these.
std::string EncodeBackfill(const std::string& deploymentId, const std::string& line) {
  std::string out;
  out.reserve(72 + deploymentId.size() + line.size());
  // The fixed parts are finished JSON with the keys already in ascending order; only the two
  // values from outside need escaping.
  out += R"({"at":0,"backfill":true,"deploymentId":)";
  json::EncodeString(out, deploymentId);
  out += R"(,"kind":"log","line":)";
  json::EncodeString(out, line);
  out += '}';
  return out;
}

base::Result<Command> DecodeCommand(std::string_view frame) {
  auto parsed = json::ParseOne(frame);
  if (!parsed) return std::unexpected(parsed.error());
  Command c;
  // A null frame is let through to the decoder; other values that are not objects get an error
  // naming their type.
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::Fail(json::TopLevelMismatch(*parsed, "main.command"));
  }
  auto status = json::ObjectDecoder("main.command")
                    .Str("op", c.op)
                    .Raw("data", c.data)
                    .Str("id", c.id)
                    .Decode(*parsed);
  if (!status) return std::unexpected(status.error());
  return c;
}

// Splits a frame just far enough to tell a reply from an event, leaving the members undecoded. The
// frame's members live in the storage behind sp, which the frame shares.
base::Result<AgentFrame> DecodeAgentFrame(std::string_view text, bj::storage_ptr sp) {
  auto parsed = json::ParseOne(text, sp);
  if (!parsed) return std::unexpected(parsed.error());
  // Members made in sp, so that moving the object here moves it rather than copying it.
  AgentFrame frame{false, bj::value(sp), bj::object(sp)};
  if (parsed->is_null()) return frame;  // null reads as an object without members
  if (!parsed->is_object()) {
    return base::Fail(json::TopLevelMismatch(*parsed, "map[string]json.RawMessage"));
  }
  frame.raw = std::move(parsed->get_object());
  if (auto* op = frame.raw.if_contains("op")) {
    frame.hasOp = true;
    // Copied, not moved out: ReplyFromFrame reads op from raw again. A null or numeric op also
    // sets hasOp, so the presence of the member decides, not its type.
    frame.op = *op;
  }
  return frame;
}

// Meant for frames with hasOp set. A wrong member type, such as a numeric id, surfaces here and
// not in DecodeAgentFrame.
base::Result<Reply> ReplyFromFrame(const AgentFrame& frame) {
  Reply r;
  auto status = json::ObjectDecoder("ws.replyFrame")
                    .Str("op", r.op)
                    .Str("id", r.id)
                    .Bool("ok", r.ok)
                    .Str("error", r.error)
                    .Raw("data", r.data)
                    .Decode(frame.raw);
  if (!status) return std::unexpected(status.error());
  return r;
}

// Meant for frames without op; decodes raw by the same rules as any other event.
base::Result<Event> EventFromFrame(const AgentFrame& frame) { return EventFromJSON(frame.raw); }

// Uses the wall clock, which can be set back, so a later call may return a smaller number.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kivo::protocol

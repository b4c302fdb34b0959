/*
 * Pins the exact JSON text the protocol code writes and how it reads frames back. Encoder cases
 * compare whole strings, so a change in member order, escaping or omission fails them. Agent
 * frames are decoded in two steps: DecodeAgentFrame parses the text and sets hasOp, then
 * ReplyFromFrame or EventFromFrame checks the members. Rejected input comes back as an empty
 * result, not as a partly filled value.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"

namespace kivo::protocol {
namespace {

TEST(Protocol, EventMemberOrderAndOmissions) {
  EXPECT_EQ(EncodeEvent({"d1", "status", "RUNNING", "", "", "", 5}),
            R"({"deploymentId":"d1","kind":"status","state":"RUNNING","at":5})");
  EXPECT_EQ(EncodeEvent({"d1", "progress", "FAILED", "git fetch", "boom <x>", "c1", 6}),
            R"({"deploymentId":"d1","kind":"progress","state":"FAILED","stage":"git fetch","line":"boom \u003cx\u003e","containerId":"c1","at":6})");
  // deploymentId, kind and at are written even when empty or zero; the other empty members drop
  // out.
  EXPECT_EQ(EncodeEvent({"", "", "", "", "", "", 0}), R"({"deploymentId":"","kind":"","at":0})");
}

TEST(Protocol, DeployRequestDirectAndSandboxForms) {
  DeployRequest r{"d", "", "payment", "main", 0, {}, "u", "p"};
  EXPECT_EQ(base::json::Encode(ToJSON(r)),
            R"({"deploymentId":"d","repository":"payment","branch":"main","username":"u","password":"p"})");
  // The true argument forces the sandbox form, so the empty sandboxId, port 0 and empty env that
  // the call above omits are written out.
  EXPECT_EQ(base::json::Encode(ToJSON(r, true)),
            R"({"deploymentId":"d","sandboxId":"","repository":"payment","branch":"main","hostPort":0,"env":{},"username":"u","password":"p"})");
  r.sandboxId = "s";
  r.hostPort = 8081;
  // B is listed before A to show that env is encoded in key order.
  r.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(base::json::Encode(ToJSON(r)),
            R"({"deploymentId":"d","sandboxId":"s","repository":"payment","branch":"main","hostPort":8081,"env":{"A":"1","B":"2"},"username":"u","password":"p"})");
}

TEST(Protocol, AbsentAndZeroDeployMembersReadAlike) {
  auto a = DeployRequestFromJSON(*base::json::ParseOne(R"({"deploymentId":"d","repository":"r","branch":"b"})"));
  auto b = DeployRequestFromJSON(
      *base::json::ParseOne(R"({"deploymentId":"d","repository":"r","branch":"b","hostPort":0,"env":null,"sandboxId":""})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // A port given as a string is not converted; it fails the whole request.
  EXPECT_FALSE(DeployRequestFromJSON(*base::json::ParseOne(R"({"hostPort":"80"})")));
}

TEST(Protocol, KeyedFramesAreAlphabetical) {
  EXPECT_EQ(EncodeReply("abc", false, "", nullptr), R"({"data":null,"id":"abc","ok":false,"op":"reply"})");
  EXPECT_EQ(EncodeReply("abc", false, "unknown repo: x", nullptr),
            R"({"data":null,"error":"unknown repo: x","id":"abc","ok":false,"op":"reply"})");
  boost::json::value empty = boost::json::object{};
  std::string id = "0123456789abcdef";
  // A pointer to an empty object writes "data":{}, while the null pointer below leaves data out.
  EXPECT_EQ(EncodeCommand("list_repos", &id, &empty), R"({"data":{},"id":"0123456789abcdef","op":"list_repos"})");
  std::string dep = "d1";
  EXPECT_EQ(EncodeCommand("stop", &dep, nullptr), R"({"id":"d1","op":"stop"})");
  EXPECT_EQ(EncodeBackfill("d1", "12:00:00.000 hi"),
            R"({"at":0,"backfill":true,"deploymentId":"d1","kind":"log","line":"12:00:00.000 hi"})");
  // These two keep their own member order: targetOcp comes last, though it sorts before value.
  EXPECT_EQ(base::json::Encode(ToJSON(RouteOverride{"a_url", "http://x", false})),
            R"({"key":"a_url","value":"http://x","targetOcp":false})");
  EXPECT_EQ(base::json::Encode(ToJSON(RepoInfo{"api-gateway", "/p", ""})), R"({"name":"api-gateway","path":"/p"})");
}

TEST(Protocol, AgentFramesTellRepliesFromEvents) {
  auto reply = DecodeAgentFrame(R"({"op":"reply","id":"x","ok":false})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->hasOp);
  auto r = ReplyFromFrame(*reply);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->data.is_null());
  // hasOp records that the member is present, whatever its value, so a null op still counts.
  auto nullOp = DecodeAgentFrame(R"({"op":null,"deploymentId":"d","kind":"log"})");
  ASSERT_TRUE(nullOp);
  EXPECT_TRUE(nullOp->hasOp);
  auto event = DecodeAgentFrame(R"({"deploymentId":"d","kind":"log","line":"x","at":3})");
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->hasOp);
  EXPECT_EQ(EventFromFrame(*event)->line, "x");
  EXPECT_FALSE(DecodeAgentFrame("[1]"));
  // The frame itself decodes; the wrongly typed at is caught only in the second step.
  EXPECT_FALSE(EventFromFrame(*DecodeAgentFrame(R"({"at":"now"})")));
  EXPECT_FALSE(ReplyFromFrame(*DecodeAgentFrame(R"({"op":"reply","ok":"yes"})")));
}

TEST(Protocol, CommandsKeepDataRaw) {
  auto c = DecodeCommand(R"({"op":"probe","id":"i","data":{"repo":5}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, "probe");
  EXPECT_TRUE(c->data.is_object());
  EXPECT_FALSE(DecodeCommand("nope"));
  EXPECT_FALSE(DecodeCommand(R"({"op":1})"));
}

}  // namespace
}  // namespace kivo::protocol

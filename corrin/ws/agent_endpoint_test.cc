/*
 * Drives the agent and deployment WebSocket endpoints over real loopback connections and checks
 * what they leave behind in the agent link, the log store and the event subscriptions. Each test
 * works on the fixture's server: a client dials in as a node, frames travel either way, and the
 * result is read from the client, a subscription, the store or captured stderr. Most state changes
 * on the server's side of the socket, so tests wait on a condition such as server->finished()
 * before they assert. Raw byte exchanges stand in for the client where the handshake, a frame
 * header or a silent peer matters.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "corrin/ws/endpoint.h"
#include "corrin/ws/endpoint_fixture.h"

namespace kivo::ws {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using kivo::testing::WaitFor;

// Builds a log event with only the fields these tests compare. The line identifies the event on
// arrival, and at is its time field, for which a small running number is enough.
std::string logFrame(const std::string& deploymentId, const std::string& line, int at) {
  return protocol::EncodeEvent(protocol::Event{deploymentId, "log", "", "", line, "", at});
}


// One row of the refusal table: the request to send and the exact answer expected. The body is
// compared whole, so it includes the trailing newline.
struct RefusalCase {
  const char* name;
  const char* target;
  std::vector<std::string> headers;  // extra request header lines
  bool upgrade;                      // a WebSocket upgrade request, or a plain GET
  const char* method;
  unsigned status;
  const char* body;
};

// Combines the endpoint fixture with a table row. Every row gets a fixture of its own, which is
// why the test can expect exactly one finished connection and a connect count of zero.
class Refusal : public EndpointTest, public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal is a plain-text answer given before any upgrade, and registers nothing.
TEST_P(Refusal, AnswersPlainTextAndRegistersNothing) {
  const auto& c = GetParam();
  std::string port = std::to_string(server->port());
  std::vector<std::string> headers;
  // The server's port is known only at run time, so a row can write PORT in a header and have its
  // first occurrence replaced here. The loop copies each line because the parameter is const.
  for (auto line : c.headers) {
    if (auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, port);
    headers.push_back(line);
  }
  std::string request;
  if (c.upgrade) {
    request = testing::UpgradeRequest(server->port(), c.target, headers);
    // Overwrites the three letters of GET at the start of the upgrade request. A longer method
    // just makes the string grow, so POST keeps the rest of the request intact.
    request.replace(0, 3, c.method);
  } else {
    request = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    for (const auto& line : headers) request += line + "\r\n";
    request += "\r\n";
  }
  auto response = testing::ParseResponse(testing::RawExchange(server->port(), request));
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response.body(), c.body);
  EXPECT_EQ(response["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  // Two kinds of 400 are told apart by their body. A failed upgrade check ("Bad Request\n", as in
  // not_upgrade and bad_key) carries the supported version 13, like 403 and 405; a 400 for a
  // missing node or deployment id, and a 401, must not. An absent header reads as an empty string.
  bool upgradeRefusal = c.status == 403 || c.status == 405 || std::string(c.body) == "Bad Request\n";
  EXPECT_EQ(response["Sec-Websocket-Version"], upgradeRefusal ? "13" : "");
  // The registry is checked only after the server is done with the connection, so a late
  // registration could not slip past the assertions below.
  EXPECT_TRUE(WaitFor([&] { return server->finished() == 1; }));
  EXPECT_TRUE(noneConnected());
  // The connect count also reveals a registration that was made and already undone, which
  // noneConnected() alone would miss.
  EXPECT_EQ(connects(), 0u);
  EXPECT_FALSE(agents.SendToAgent("gateway", "{}"));
}

const std::string kAuth = std::string("Authorization: Bearer ") + EndpointTest::kToken;

// Several rows pin the order of the checks. token_before_node has both a wrong token and no node
// and expects 401, so the credential is judged first; only with a good token do empty_node and
// no_node reach 400. On the per-node endpoint a missing node is a 401 too. An endpoint with no
// token configured refuses every bearer tried, the empty one included. The stream rows send no
// credential and are still judged on id and origin. The lambda turns the row name into the test
// name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, Refusal,
    ::testing::Values(
        RefusalCase{"no_token", "/ws/agent?node=gateway", {}, true, "GET", 401, "unauthorized\n"},
        RefusalCase{"wrong_token", "/ws/agent?node=gateway", {"Authorization: Bearer s3creT"}, true,
                    "GET", 401, "unauthorized\n"},
        RefusalCase{"token_prefix", "/ws/agent?node=gateway", {"Authorization: Bearer s3cre"}, true,
                    "GET", 401, "unauthorized\n"},
        RefusalCase{"no_bearer", "/ws/agent?node=gateway", {"Authorization: s3cret"}, true, "GET",
                    401, "unauthorized\n"},
        RefusalCase{"token_before_node", "/ws/agent", {"Authorization: Bearer nope"}, true, "GET",
                    401, "unauthorized\n"},
        RefusalCase{"unconfigured_empty", "/ws/agent-untokened?node=gateway",
                    {"Authorization: Bearer "}, true, "GET", 401, "unauthorized\n"},
        RefusalCase{"unconfigured_any", "/ws/agent-untokened?node=gateway", {kAuth}, true, "GET",
                    401, "unauthorized\n"},
        RefusalCase{"pernode_other_nodes_token", "/ws/agent-pernode?node=gateway",
                    {"Authorization: Bearer m-secret"}, true, "GET", 401, "unauthorized\n"},
        RefusalCase{"pernode_unlisted_node", "/ws/agent-pernode?node=other",
                    {"Authorization: Bearer g-secret"}, true, "GET", 401, "unauthorized\n"},
        RefusalCase{"pernode_shared_token", "/ws/agent-pernode?node=gateway", {kAuth}, true, "GET",
                    401, "unauthorized\n"},
        RefusalCase{"pernode_no_node", "/ws/agent-pernode", {"Authorization: Bearer g-secret"}, true,
                    "GET", 401, "unauthorized\n"},
        RefusalCase{"empty_node", "/ws/agent?node=", {kAuth}, true, "GET", 400,
                    "missing node query\n"},
        RefusalCase{"no_node", "/ws/agent?other=gateway", {kAuth}, true, "GET", 400,
                    "missing node query\n"},
        RefusalCase{"not_upgrade", "/ws/agent?node=gateway", {kAuth}, false, "GET", 400,
                    "Bad Request\n"},
        RefusalCase{"post", "/ws/agent?node=gateway", {kAuth}, true, "POST", 405,
                    "Method Not Allowed\n"},
        RefusalCase{"foreign_origin", "/ws/agent?node=gateway", {kAuth, "Origin: http://evil.test"},
                    true, "GET", 403, "Forbidden\n"},
        RefusalCase{"origin_other_port", "/ws/agent?node=gateway",
                    {kAuth, "Origin: http://127.0.0.1:1"}, true, "GET", 403, "Forbidden\n"},
        RefusalCase{"origin_null", "/ws/agent?node=gateway", {kAuth, "Origin: null"}, true, "GET",
                    403, "Forbidden\n"},
        RefusalCase{"bad_key", "/ws/agent?node=gateway",
                    {kAuth, "Sec-WebSocket-Key: short"}, true, "GET", 400, "Bad Request\n"},
        RefusalCase{"stream_without_id", "/ws/deployments/", {}, true, "GET", 400,
                    "missing deployment id\n"},
        RefusalCase{"stream_foreign_origin", "/ws/deployments/d1", {"Origin: https://evil.test"},
                    true, "GET", 403, "Forbidden\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Origin matches in host and port, while its scheme is upper case and says https on a plain
// connection; the upgrade still succeeds. Compare the origin_other_port row, where only the port
// differs and the answer is 403.
TEST_F(EndpointTest, OriginOfTheSameHostIsAcceptedIgnoringCase) {
  std::string error;
  auto client = testing::WsClient::Dial(
      server->port(), "/ws/agent?node=gate%20way",
      {{"Authorization", std::string("Bearer ") + kToken},
       {"Origin", "HTTPS://127.0.0.1:" + std::to_string(server->port())}},
      &error);
  ASSERT_TRUE(client) << error;
  EXPECT_TRUE(WaitFor([&] { return connected("gate way"); })) << "the node query is decoded";
}

TEST_F(EndpointTest, QueuedCommandsReachTheAgentInOrderAsText) {
  auto agent = dialAgent("gateway");
  for (int i = 0; i < 3; ++i) {
    // True means only that the frame was taken into the node's send queue, not that it was
    // delivered, hence the wait for three messages below. Three frames stay well under the queue's
    // capacity of 32.
    EXPECT_TRUE(agents.SendToAgent("gateway", R"({"id":"d)" + std::to_string(i) + R"(","op":"stop"})"));
  }
  ASSERT_TRUE(agent->WaitMessages(3));
  EXPECT_EQ(agent->Messages(), (std::vector<std::string>{R"({"id":"d0","op":"stop"})",
                                                         R"({"id":"d1","op":"stop"})",
                                                         R"({"id":"d2","op":"stop"})"}));
  EXPECT_TRUE(agent->AllText());
}

// The caller gets the reply frame byte for byte, also when it reports a failure, and the failure
// is logged with the node and the call id.
TEST_F(EndpointTest, CallOverTheSocketReturnsTheReplyAsSent) {
  auto agent = dialAgent("gateway");
  // With a null context and a limit of an hour, only a reply or the end of the connection can
  // finish this call while the test runs.
  auto call = threads.Start(agents.CallAgent(nullptr, "gateway", "probe",
                                          bj::object{{"repo", "api-gateway"}}, std::chrono::hours(1)));
  ASSERT_TRUE(agent->WaitMessages(1));
  // The call id is random and made inside CallAgent, so the test learns it by decoding the command
  // the agent received.
  auto command = protocol::DecodeCommand(agent->Messages()[0]);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->op, "probe");

  // The spaces and the key order are deliberate: parsing and serializing the frame again would not
  // reproduce them, so the equality check below proves that the original text was kept.
  std::string frame = R"({ "op": "reply", "id": ")" + command->id +
                      R"(", "ok": false, "error": "bad credentials", "data": null })";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent->Send(frame));
  auto result = testing::Await(call);
  // Stderr is read once the call has ended, so this relies on the failure being logged before the
  // reply is handed to the caller.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  // The outer result says whether the call finished at all, the inner one whether it produced a
  // reply or an error. A reply with ok false counts as a reply, so the inner check must pass.
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ((*result)->frame, frame);
  EXPECT_FALSE((*result)->reply.ok);
  EXPECT_EQ((*result)->reply.error, "bad credentials");
  EXPECT_NE(log.find("agent gateway: rpc " + command->id + " error: bad credentials\n"),
            std::string::npos)
      << log;
}

// Malformed frames are logged and skipped; the connection goes on and later events still flow.
TEST_F(EndpointTest, MalformedFramesAreLoggedAndSkipped) {
  auto agent = dialAgent("micro");
  // Opened before the first frame is sent, so an event wrongly published from a malformed frame
  // would be the first thing taken from it.
  auto sub = events.Open("d1", threads.io().get_executor());
  // These helpers get the expected error text from the decoder itself, so the test checks that the
  // log carries the message without fixing its wording. The next two dereference the decoded
  // frame, so their input must be valid JSON that fails only at the later step.
  auto decodeError = [](const std::string& text) {
    return protocol::DecodeAgentFrame(text).error().message();
  };
  auto replyError = [](const std::string& text) {
    return protocol::ReplyFromFrame(*protocol::DecodeAgentFrame(text)).error().message();
  };
  auto eventError = [](const std::string& text) {
    return protocol::EventFromFrame(*protocol::DecodeAgentFrame(text)).error().message();
  };
  const std::string badReply = R"({"op":"reply","id":"x","ok":"yes"})";
  const std::string badEvent = R"({"deploymentId":"d1","at":"soon"})";
  // Pairs of a frame and the log line it must cause, in sending order. A null op is reported as
  // unknown with an empty name, although the other fields would make a valid event; badEvent has
  // no op at all and is judged as an event. In the tab row the JSON escape decodes to a real tab,
  // and the log escapes it again.
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"[1]", "agent micro: bad json: " + decodeError("[1]")},
      {"nope", "agent micro: bad json: " + decodeError("nope")},
      {R"({"op":"hello","deploymentId":"d1","kind":"log"})", R"(agent micro: unknown op "hello")"},
      {R"({"op":null,"deploymentId":"d1","kind":"log","line":"x"})", R"(agent micro: unknown op "")"},
      {R"({"op":"tab\there"})", R"(agent micro: unknown op "tab\there")"},
      {badReply, "agent micro: bad reply: " + replyError(badReply)},
      {badEvent, "agent micro: bad event: " + eventError(badEvent)},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& [frame, line] : frames) ASSERT_TRUE(agent->Send(frame));
  // This valid event marks the end of the batch: frames are handled in order, so once it arrives,
  // the ones before it have been dealt with and the log can be read.
  ASSERT_TRUE(agent->Send(logFrame("d1", "after", 7), /*binary=*/true));
  auto got = take(sub, 1);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "after") << "nothing malformed was published, binary messages are read";
  std::size_t from = 0;
  for (const auto& [frame, line] : frames) {
    // Each search starts where the previous line was found, so the lines must appear in the order
    // the frames were sent.
    auto at = log.find(line + "\n", from);
    EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << log;
    if (at != std::string::npos) from = at;
  }
  EXPECT_TRUE(connected("micro"));
}

// A large agent message is read whole; a frame that announces more than the limit ends the
// connection with "message too big" (1009) on its header alone, before corrin buffers anything,
// and the agent may dial again.
TEST_F(EndpointTest, AgentMessageLongerThanTheLimitEndsTheConnection) {
  auto agent = dialAgent("micro");
  const std::string head = R"({"op":"big","pad":")";
  // Pads the message to exactly 1 MiB: 1048576 bytes less the 19 of head and the 2 that close the
  // string and object leaves 1048555 of x. Its op is unknown, so the log line checked later shows
  // that it was read to the end and decoded.
  const std::string large = head + std::string((std::size_t{1} << 20) - head.size() - 2, 'x') + "\"}";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent->Send(large));
  ASSERT_TRUE(agent->Send(logFrame("d1", "fits", 1)));
  ASSERT_TRUE(WaitFor([&] {
    auto lines = st->TailLogs("d1", 0);
    return lines && lines->size() == 1;
  }));
  agent->Close();
  ASSERT_TRUE(WaitFor([&] { return !connected("micro"); }));

  // A masked text frame with a 64-bit length of the limit plus one, and a few bytes of it.
  std::string frame = {'\x81', '\xff'};
  // Writes the length in network byte order, highest byte first. For a limit of 67108864 the
  // announced 67108865 becomes 00 00 00 00 04 00 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame += static_cast<char>(((kAgentMessageMax + 1) >> shift) & 0xff);
  }
  // Four mask bytes, then five bytes of payload. Their content does not matter, because the
  // announced length already decides the outcome.
  frame += std::string("\x11\x22\x33\x44") + "{\"op\"";
  std::string answer = testing::RawExchange(
      server->port(), testing::UpgradeRequest(server->port(), "/ws/agent?node=micro", {kAuth}) + frame);
  EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  // 0x88 is a final close frame, 0x02 its payload length, and 0x03f1 is 3 * 256 + 241 = 1009.
  // Matching from the blank line that ends the response headers shows that no other frame came
  // before it.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n\x88\x02\x03\xf1")) << "a close frame with 1009 only";
  // The connection is logged as ended once corrin's side of the close is done.
  ASSERT_TRUE(WaitFor([&] { return server->finished() == 2; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(R"(agent micro: unknown op "big")"), std::string::npos) << log;
  EXPECT_NE(log.find("agent micro: message longer than 67108864 bytes; connection closed\n"),
            std::string::npos)
      << log;

  auto again = dialAgent("micro");
  ASSERT_TRUE(again->Send(logFrame("d1", "again", 2)));
  EXPECT_TRUE(WaitFor([&] {
    auto lines = st->TailLogs("d1", 0);
    // Two lines: "fits" from the first connection and "again" from this one.
    return lines && lines->size() == 2;
  }));
}

// Events are stored, then published, in the order the agent sent them; a kind the store does not
// record and an event the store refuses are published all the same.
TEST_F(EndpointTest, EventsAreStoredThenPublishedInArrivalOrder) {
  auto agent = dialAgent("micro");
  auto sub = events.Open("d1", threads.io().get_executor());
  // The subscription accepts an id that the store refuses, which makes it possible to see that the
  // refused event is still published.
  auto refused = events.Open("../d1", threads.io().get_executor());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(agent->Send(logFrame("d1", "line " + std::to_string(i), i)));
  ASSERT_TRUE(agent->Send(R"({"deploymentId":"d1","kind":"weird","line":"w","at":50})"));
  ASSERT_TRUE(agent->Send(logFrame("../d1", "outside", 51)));

  // Fifty log lines plus the weird event at index 50. The event for ../d1 goes to the other
  // subscription and is not counted here.
  auto got = take(sub, 51);
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].line, "line " + std::to_string(i));
  EXPECT_EQ(got[50].kind, "weird");
  EXPECT_EQ(take(refused, 1).at(0).line, "outside");

  // No wait is needed: each event is stored before it is published, so receiving all 51 means the
  // store already holds its lines.
  auto lines = st->TailLogs("d1", 0);
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 50u) << "the unknown kind is not stored";
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE((*lines)[i].ends_with("line " + std::to_string(i))) << (*lines)[i];
  }
}

TEST_F(EndpointTest, DisconnectUnregistersTheNode) {
  auto agent = dialAgent("gateway");
  EXPECT_TRUE(agents.SendToAgent("gateway", "{}"));
  agent->Close();
  // Waiting for the finished connection, rather than for the node to vanish, lets the next lines
  // check that the node is unfiled by then. The count is cumulative, so the second round below
  // waits for 2.
  ASSERT_TRUE(WaitFor([&] { return server->finished() == 1; }));
  EXPECT_FALSE(connected("gateway"));
  EXPECT_FALSE(agents.SendToAgent("gateway", "{}"));

  auto again = dialAgent("gateway");
  again->Drop();
  ASSERT_TRUE(WaitFor([&] { return server->finished() == 2; }));
  EXPECT_FALSE(connected("gateway"));
}

// Frames an agent writes right behind its upgrade request, before it has read the answer, are
// read as messages, not lost.
TEST_F(EndpointTest, FramesSentWithTheRequestAreRead) {
  auto sub = events.Open("d1", threads.io().get_executor());
  std::string payload = logFrame("d1", "early", 1);
  // Lengths up to 125 fit in the frame's second byte; 126 and 127 there announce a longer length
  // field, which this hand-built header does not have.
  ASSERT_LT(payload.size(), 126u);
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  // Client frames must be masked: byte i is XORed with mask[i % 4], so the opening brace 0x7b
  // becomes 0x7b ^ 0x11 = 0x6a, and byte 4 uses 0x11 again.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  // Request and frame go out in one write and the answer is not read, so the frame can reach the
  // server together with the request headers.
  asio::write(socket, asio::buffer(testing::UpgradeRequest(server->port(), "/ws/agent?node=micro",
                                                           {kAuth}) + frame));
  auto got = take(sub, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "early");
  socket.close();
  EXPECT_TRUE(WaitFor([&] { return server->finished() == 1; }));
}

// A call waiting on the gateway is not ended by the micro agent's disconnect; a call waiting on
// the micro agent is.
TEST_F(EndpointTest, CallSurvivesAnotherAgentsDisconnect) {
  auto gateway = dialAgent("gateway");
  auto micro = dialAgent("micro");
  auto gatewayCall = threads.Start(
      agents.CallAgent(nullptr, "gateway", "list_routes", bj::object{}, std::chrono::hours(1)));
  auto microCall = threads.Start(
      agents.CallAgent(nullptr, "micro", "list_repos", bj::object{}, std::chrono::hours(1)));
  // A call is filed before its frame is queued, so once both commands have arrived, both calls are
  // pending and tied to their own connections.
  ASSERT_TRUE(gateway->WaitMessages(1));
  ASSERT_TRUE(micro->WaitMessages(1));

  micro->Close();
  auto microResult = testing::Await(microCall);
  ASSERT_TRUE(microResult);
  // The ended connection hands its calls an empty reply, which CallAgent turns into
  // ErrAgentOffline. The hour's limit rules out a timeout as the cause.
  ASSERT_FALSE(*microResult);
  EXPECT_TRUE(microResult->error().Is(ErrAgentOffline));
  ASSERT_TRUE(WaitFor([&] { return !connected("micro"); }));

  auto id = protocol::DecodeCommand(gateway->Messages()[0])->id;
  std::string reply = protocol::EncodeReply(id, true, "", bj::object{{"ok", true}});
  ASSERT_TRUE(gateway->Send(reply));
  auto gatewayResult = testing::Await(gatewayCall);
  ASSERT_TRUE(gatewayResult);
  ASSERT_TRUE(*gatewayResult) << gatewayResult->error().message();
  EXPECT_EQ((*gatewayResult)->frame, reply);
}

// A node that connects again while its old connection is still open keeps exactly one filed,
// working connection, the newer: the older is closed, and its end unfiles nothing.
TEST_F(EndpointTest, SecondConnectionOfANodeReplacesAndClosesTheFirst) {
  auto older = dialAgent("gateway");
  std::string error;
  auto newer = testing::WsClient::Dial(server->port(), "/ws/agent?node=gateway",
                                       {{"Authorization", std::string("Bearer ") + kToken}}, &error);
  ASSERT_TRUE(newer) << error;
  // connected("gateway") is already true through the older connection, so only a connect count of
  // 2 shows that the newer one has been filed.
  ASSERT_TRUE(WaitFor([&] { return connects() == 2; }));
  EXPECT_TRUE(older->WaitEnded()) << "the replaced connection is closed";
  ASSERT_TRUE(WaitFor([&] { return server->finished() == 1; }));
  // By now the older connection has finished and unregistered itself. Unregistering compares send
  // queues, not just node names, so the newer filing must still be there.
  EXPECT_EQ(agents.Nodes(), std::vector<std::string>{"gateway"});
  EXPECT_TRUE(agents.SendToAgent("gateway", R"({"id":"d1","op":"stop"})"));
  ASSERT_TRUE(newer->WaitMessages(1));
  EXPECT_EQ(newer->Messages()[0], R"({"id":"d1","op":"stop"})");
  EXPECT_FALSE(newer->Ended());

  newer->Close();
  ASSERT_TRUE(WaitFor([&] { return server->finished() == 2; }));
  EXPECT_FALSE(connected("gateway"));
  EXPECT_FALSE(agents.SendToAgent("gateway", "{}"));
}

// The counterpart of the pernode_other_nodes_token row: the credential refused there for gateway
// is accepted here for the node it belongs to.
TEST_F(EndpointTest, PerNodeTokenAdmitsItsNode) {
  std::string error;
  auto micro = testing::WsClient::Dial(server->port(), "/ws/agent-pernode?node=micro",
                                       {{"Authorization", "Bearer m-secret"}}, &error);
  ASSERT_TRUE(micro) << error;
  EXPECT_TRUE(WaitFor([&] { return connected("micro"); }));
}

// A peer that answers nothing is pinged after half the idle limit and closed after all of it, and
// its node is unfiled; a peer that answers pings stays.
TEST_F(EndpointTest, SilentPeerIsPingedThenClosed) {
  std::string error;
  // Dialed before the silent peer on the same endpoint, so it has been open for longer than the
  // idle limit by the time the silent one is closed.
  auto answering = testing::WsClient::Dial(server->port(), "/ws/agent-quick?node=micro",
                                           {{"Authorization", std::string("Bearer ") + kToken}},
                                           &error);
  ASSERT_TRUE(answering) << error;
  auto start = std::chrono::steady_clock::now();
  std::string answer = testing::RawExchange(
      server->port(), testing::UpgradeRequest(server->port(), "/ws/agent-quick?node=gateway", {kAuth}));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n\x89\x00"), std::string::npos) << "a ping after the upgrade";
  // Only a lower bound is checked, so a slow machine cannot fail the test. The clock starts before
  // the silent peer connects, and the exchange lasts until the server closes it.
  EXPECT_GE(waited, kQuickIdle) << "closed only after the whole idle limit";
  EXPECT_TRUE(WaitFor([&] { return !connected("gateway"); }));
  EXPECT_TRUE(connected("micro"));
  EXPECT_FALSE(answering->Ended());
}

}  // namespace
}  // namespace kivo::ws

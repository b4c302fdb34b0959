/*
 * Runs the real route table over loopback HTTP and WebSocket connections, with a store in a
 * temporary directory. Agent events enter through the agent endpoint, go to the writer, and are
 * handed on in batches to the event log that the deployment endpoint reads. The tests cover which
 * paths need a session, how the agent registry follows connections, and that a locked database
 * does not hold up reads of the agent list.
 */
#include "corrin/api/server.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/api/testing/http_test_support.h"
#include "corrin/store/store.h"
#include "corrin/store/database.h"
#include "corrin/store/event_writer.h"
#include "corrin/ws/agent_link.h"
#include "corrin/ws/endpoints.h"
#include "corrin/ws/event_log.h"
#include "corrin/ws/testing/ws_test_support.h"

namespace kivo::api {
namespace {

using kivo::testing::TempDir;
using kivo::testing::WaitFor;

// corrin's own route table on a real store, agent link and event log.
class ServerTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order written here, so each object
  // exists before the next one takes a reference to it.
  ServerTest()
      : st_(openStore(dir_)),
        writer_(*st_, [this](std::span<const store::StoredEvent> batch) { events_.Append(batch); }),
        server_(*st_, agents_, [this] { return now_; }),
        served_(server_.Routes({ws::AgentEndpoint(agents_, writer_, {.token = "agent-secret"}),
                                ws::DeploymentEndpoint(events_, *st_)})) {}

  static std::unique_ptr<store::Store> openStore(const TempDir& dir) {
    auto st = store::Store::Open(dir.Join("data"));
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }

  // Uses a new client for each call, so nothing carries over from one request to the next.
  HttpResponse get(const std::string& target, const testing::Headers& headers) {
    testing::HttpClient client(served_.port());
    return client.Send("GET", target, headers);
  }

  // The order matters in both directions: the server in served_ is destroyed first, writer_ goes
  // before the events_ its callback appends to, and the directory goes last, after the store
  // inside it.
  TempDir dir_;
  std::unique_ptr<store::Store> st_;
  ws::AgentLink agents_;
  ws::EventLog events_;
  store::EventWriter writer_;
  // The session clock reads this value, so a test expires sessions by advancing it instead of
  // waiting.
  Sessions::Clock::time_point now_{std::chrono::hours(1)};
  Server server_;
  testing::LoopbackServer served_;
};

TEST_F(ServerTest, AgentSocketSkipsSessionCheck) {
  // No cookie is sent. The complaint about the node shows that the request got past the session
  // guard and the token check to the endpoint's own validation.
  auto res = get("/ws/agent", {{"Authorization", "Bearer agent-secret"}});
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(res.body(), "missing node query\n");
}

TEST_F(ServerTest, DeploymentStreamBehindSessionCheck) {
  auto token = server_.sessions().Issue("ann");
  // The path names a deployment, yet the guard answers first. With a valid cookie the next request
  // reaches the endpoint, which then objects to the empty id.
  EXPECT_EQ(get("/ws/deployments/abc", {}).body(), "unauthorized\n");
  auto res = get("/ws/deployments/", {{"Cookie", "kivo_session=" + token}});
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(res.body(), "missing deployment id\n");
}

TEST_F(ServerTest, AgentConnectionKeepsRegistry) {
  auto agent = ws::testing::WsClient::Dial(served_.port(), "/ws/agent?node=micro",
                                           {{"Authorization", "Bearer agent-secret"}});
  ASSERT_NE(agent, nullptr);
  // Registration is polled for, since the server may record the connection after Dial has
  // returned; the same goes for its removal after Close.
  EXPECT_TRUE(WaitFor([&] { return server_.agents().Connected("micro"); }));
  EXPECT_EQ(server_.agents().Nodes(), std::vector<std::string>{"micro"});
  agent->Close();
  EXPECT_TRUE(WaitFor([&] { return !server_.agents().Connected("micro"); }));
}

// Another process holding kivo.db locked delays only the recording of agent events (the store
// writer waits it out); GET /api/agents is answered while the writer is still waiting.
TEST_F(ServerTest, LockedDatabaseDoesNotDelayTheAgentList) {
  auto agent = ws::testing::WsClient::Dial(served_.port(), "/ws/agent?node=micro",
                                           {{"Authorization", "Bearer agent-secret"}});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(WaitFor([&] { return server_.agents().Connected("micro"); }));
  auto other = store::Database::Open(dir_.Join("data") + "/kivo.db");
  ASSERT_TRUE(other) << other.error().message();
  // Taken on a second connection to the same file, this lock blocks the writer's transaction until
  // the COMMIT below.
  ASSERT_TRUE(other->Exec("BEGIN EXCLUSIVE"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(agent->Send(protocol::EncodeEvent(
        protocol::Event{"d1", "status", "RUNNING", "", "", "", i})));
  }
  // Proves the three events have reached the writer, so a stored count of zero later means they
  // are waiting, not still on their way.
  ASSERT_TRUE(WaitFor([&] { return writer_.stats().receivedStatus.load() == 3; }));

  auto token = server_.sessions().Issue("ann");
  auto res = get("/api/agents", {{"Cookie", "kivo_session=" + token}});
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_NE(res.body().find("micro"), std::string::npos) << res.body();
  EXPECT_EQ(writer_.stats().stored.load(), 0u) << "answered while the writer waited on the lock";

  // Releasing the lock lets the waiting events through: all three are stored, none lost to the
  // delay.
  ASSERT_TRUE(other->Exec("COMMIT"));
  EXPECT_TRUE(WaitFor([&] { return writer_.stats().stored.load() == 3; }));
}

TEST_F(ServerTest, UserFromContext) {
  auto ann = server_.sessions().Issue("ann");
  // Advances by exactly one lifetime, which already ends ann's session; bob's is issued afterwards
  // and is still valid.
  now_ += kSessionLifetime;
  auto bob = server_.sessions().Issue("bob");
  auto userOf = [&](std::string cookie) {
    Request req;
    req.http.set(http::field::cookie, cookie);
    return server_.userFromContext(req);
  };
  EXPECT_EQ(userOf("kivo_session=" + bob), "bob");
  EXPECT_EQ(userOf("kivo_session=" + bob + "; kivo_session=x"), "bob");
  // Only the first cookie of that name counts, so a bad one in front hides bob's valid token,
  // while in the line above the bad one comes second and is ignored.
  EXPECT_EQ(userOf("kivo_session=x; kivo_session=" + bob), "");
  EXPECT_EQ(userOf("kivo_session=" + ann), "");  // expired
  EXPECT_EQ(userOf("other=" + bob), "");
}

}  // namespace
}  // namespace kivo::api

// Bad input and access against the real corrin and agents, as tables of cases: guarded paths
// without a valid session, agent and browser sockets with wrong credentials or a foreign Origin,
// hostile deployment ids, branch names and route values, oversize and non-UTF-8 bodies. The
// fixture's teardown checks that neither the password nor the agent token reached any log.

#include <filesystem>
#include <set>

#include "protocol/protocol.h"
#include "tests/system/harness.h"

namespace kivo {
namespace {

using namespace systest;
using namespace std::chrono_literals;
namespace bj = boost::json;
namespace http = boost::beast::http;

// Whether a JSON text is well formed and all of it valid UTF-8.
bool validUTF8(const std::string& json) {
  boost::system::error_code ec;
  bj::parse_options strict;
  strict.allow_invalid_utf8 = false;
  bj::parse(json, ec, {}, strict);
  return !ec;
}

class AccessTest : public SystemTest {
 protected:
  // Every file under the temp dir outside the checkouts' .git, for "nothing was written elsewhere".
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
      auto p = e.path().string();
      if (p.find("/.git") == std::string::npos && p.find("/home/") == std::string::npos) out.insert(p);
    }
    return out;
  }

  // Opens ws, made on a fresh io_context, as an agent with the right token; ws's operations are
  // bounded by its stream's timer.
  void DialAgent(beast::websocket::stream<beast::tcp_stream>& ws, const std::string& node) {
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(http::field::authorization, std::string("Bearer ") + kToken);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws/agent?node=" + node);
  }

  // A raw request, for bodies and headers the client would not send.
  std::string Raw(const std::string& request) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(10s);
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
    if (ec) return "";
    asio::write(stream, asio::buffer(request), ec);
    if (ec) return "";
    std::string out(4096, '\0');
    auto n = stream.read_some(asio::buffer(out), ec);
    out.resize(ec && n == 0 ? 0 : n);
    return out;
  }
};

TEST_F(AccessTest, GuardedPathsNeedALiveSession) {
  Client client(port_);
  Ready(client);
  Client revoked(port_);
  Ready(revoked);
  std::string revokedToken = revoked.cookie();
  ASSERT_EQ(revoked.Post("/api/logout", bj::object{})->status, 200);

  struct Target {
    http::verb method;
    std::string path;
  };
  const std::vector<Target> guarded = {
      {http::verb::get, "/api/agents"},         {http::verb::get, "/api/deployments"},
      {http::verb::get, "/api/repos"},          {http::verb::get, "/api/repos/branches?repo=payment"},
      {http::verb::get, "/api/routes"},         {http::verb::get, "/api/sandboxes"},
      {http::verb::get, "/api/templates"},      {http::verb::get, "/api/environments"},
      {http::verb::post, "/api/deployments/new"}, {http::verb::post, "/api/deployments/stop"},
      {http::verb::post, "/api/routes/push"},
  };
  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"no cookie", ""},
      {"forged", "0123456789abcdef0123456789abcdef"},
      {"revoked", revokedToken},
      {"live token, one digit changed", client.cookie().substr(0, 31) + (client.cookie()[31] == '0' ? "1" : "0")},
      {"live token with a suffix", client.cookie() + "00"},
  };
  for (const auto& [name, token] : sessions) {
    Client c(port_);
    c.SetCookie(token);
    for (const auto& t : guarded) {
      auto r = c.Do(t.method, t.path, t.method == http::verb::post ? "{}" : "");
      ASSERT_TRUE(r) << name << " " << t.path;
      EXPECT_EQ(r->status, 401) << name << " " << t.path << ": " << r->body;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Cookie", "kivo_session=" + token);
    EXPECT_NE(Handshake(port_, "/ws/deployments/0123456789abcdef", headers), 101) << name;
  }
  // The live session still works after all that.
  EXPECT_EQ(client.Get("/api/deployments")->status, 200);
}

TEST_F(AccessTest, SocketsRefuseWrongCredentialsAndForeignOrigins) {
  Client client(port_);
  Ready(client);
  std::string sameLength(std::string(kToken).size(), 'x');
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> agentCases = {
      {"no token", {}},
      {"wrong token of the same length", {{"Authorization", "Bearer " + sameLength}}},
      {"token without Bearer", {{"Authorization", kToken}}},
      {"empty bearer", {{"Authorization", "Bearer "}}},
      {"foreign origin", {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.test"}}},
  };
  for (const auto& [name, headers] : agentCases) {
    EXPECT_NE(Handshake(port_, "/ws/agent", headers), 101) << name;
  }
  std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"foreign", "http://evil.test"}, {"same host, other port", "http://127.0.0.1:1"}, {"null", "null"}};
  for (const auto& [name, origin] : origins) {
    EXPECT_NE(Handshake(port_, "/ws/deployments/0123456789abcdef",
                        {{"Cookie", "kivo_session=" + client.cookie()}, {"Origin", origin}}), 101) << name;
  }
  EXPECT_EQ(Handshake(port_, "/ws/deployments/0123456789abcdef",
                      {{"Cookie", "kivo_session=" + client.cookie()}, {"Origin", "http://" + host}}), 101);
  EXPECT_TRUE(agentsConnected(client));

  // A corrin configured with an empty token admits no agent at all.
  int otherPort = freePort();
  Child open({corrinBin_, "-addr", "127.0.0.1:" + std::to_string(otherPort), "-data", tmp_.Join("data-open")},
             {"KIVO_AGENT_TOKEN="}, tmp_.Join("corrin-open.log"));
  Client probe(otherPort);
  ASSERT_TRUE(testing::WaitFor([&] { return probe.Get("/").has_value(); }, 10s)) << open.Log();
  EXPECT_NE(Handshake(otherPort, "/ws/agent", {}), 101);
  EXPECT_NE(Handshake(otherPort, "/ws/agent", {{"Authorization", "Bearer "}}), 101);
  EXPECT_NE(Handshake(otherPort, "/ws/agent", {{"Authorization", "Bearer"}}), 101);
}

TEST_F(AccessTest, HostileDeploymentIdsTouchNoFile) {
  Client client(port_);
  Ready(client);
  auto filesBefore = Files();
  // Files a path escape would read as backfill.
  testing::WriteFile(data_ + "/kivo.log", "12:00:00.000 sentinel outside\n");
  std::filesystem::create_directories(data_ + "/logs/a");
  testing::WriteFile(data_ + "/logs/a/b.log", "12:00:00.000 sentinel below\n");
  filesBefore = Files();
  // Dot segments are refused outright; the rest name no deployment and must show nothing.
  for (const std::string p : {"/ws/deployments/..", "/ws/deployments/../kivo", "/ws/deployments/..%2F..%2Fkivo",
                              "/ws/deployments/%2e%2e"}) {
    EXPECT_NE(Handshake(port_, p, {{"Cookie", "kivo_session=" + client.cookie()}}), 101) << p;
  }
  for (const std::string id : {"a%2Fb", "a/b", "a%00b", "%252e%252e", "..%252Fkivo"}) {
    try {
      Stream s(port_, client.cookie(), id);
      auto frame = s.Next(1s);
      EXPECT_EQ(bj::serialize(frame).find("sentinel"), std::string::npos) << id << ": " << bj::serialize(frame);
    } catch (const std::exception& e) {
      // Refused at the handshake: as good.
    }
  }
  // An agent (with the right token) sending events for hostile ids: nothing lands outside logs/.
  Stream probe(port_, client.cookie(), "0123456789abcdef");  // keeps the hub busy meanwhile
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> agent(io);
  DialAgent(agent, "intruder");
  const std::vector<std::string> ids = {"..", "../../escaped", "/tmp/escaped", std::string("a\0b", 3),
                                        "%2e%2e%2fescaped", "a/b", "..\\escaped", ""};
  for (const auto& id : ids) {
    protocol::Event e;
    e.deploymentId = id;
    e.kind = "log";
    e.line = "hostile";
    e.at = protocol::NowMillis();
    beast::error_code ec;
    agent.write(asio::buffer(protocol::EncodeEvent(e)), ec);
  }
  // A clean close: corrin has read every frame before it answers the close.
  beast::get_lowest_layer(agent).expires_after(10s);
  agent.async_close(beast::websocket::close_code::normal, [](beast::error_code) {});
  io.run();
  EXPECT_TRUE(testing::WaitFor([&] { return client.Get("/api/deployments").has_value(); }));
  auto list = client.Get("/api/deployments");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.log"));
  for (const auto& f : Files()) {
    if (filesBefore.count(f)) continue;
    EXPECT_TRUE(f.rfind(data_ + "/", 0) == 0 || f.rfind(tmp_.Join("docker-calls"), 0) == 0) << f;
    if (f.rfind(data_ + "/logs", 0) == 0) {
      EXPECT_EQ(std::filesystem::path(f).parent_path().string(), data_ + "/logs") << f;
    }
  }
}

// Oversize frames end nothing but their sender's connection: a browser's long message is read in
// pieces and thrown away, and its stream goes on; an agent's message beyond 64 MiB ends that
// agent's connection with "message too big" (1009) before corrin buffers it, and corrin goes on.
TEST_F(AccessTest, OversizeFramesEndNothingButTheSendersConnection) {
  Client client(port_);
  Ready(client);
  const std::string id = "00000000000000000000000000000bad";
  Stream browser(port_, client.cookie(), id);
  ASSERT_TRUE(browser.Send(std::string(std::size_t{16} << 20, 'x')));

  {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> agent(io);
    DialAgent(agent, "intruder");
    beast::get_lowest_layer(agent).expires_after(20s);
    std::string huge((std::size_t{64} << 20) + 1, ' ');
    beast::flat_buffer buffer;
    beast::error_code readError;
    // The write may fail once corrin has closed; the read ends with corrin's close frame.
    agent.async_write(asio::buffer(huge), [](beast::error_code, std::size_t) {});
    agent.async_read(buffer, [&](beast::error_code e, std::size_t) { readError = e; });
    io.run();
    EXPECT_EQ(readError, beast::websocket::error::closed) << readError.message();
    EXPECT_EQ(agent.reason().code, beast::websocket::close_code::too_big);
  }

  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> agent(io);
  DialAgent(agent, "intruder");
  protocol::Event e;
  e.deploymentId = id;
  e.kind = "log";
  e.line = "after the oversize frames";
  e.at = protocol::NowMillis();
  agent.write(asio::buffer(protocol::EncodeEvent(e)));
  auto frame = browser.Next(10s);
  EXPECT_EQ(str(frame, "line"), "after the oversize frames") << bj::serialize(frame);
  EXPECT_EQ(client.Get("/api/agents")->status, 200);
}

TEST_F(AccessTest, HostileBranchesRoutesAndBodiesAreRefused) {
  Client client(port_);
  Ready(client);
  // A branch that looks like an option reaches git as nothing but a refused name.
  for (const std::string branch : {"-x", "--upload-pack=touch pwned", "-"}) {
    for (const std::string repo : {"payment", "api-gateway"}) {
      auto r = client.Post("/api/deployments/new", {{"repository", repo}, {"branch", branch},
                                                    {"username", "alice"}, {"password", kPassword}});
      ASSERT_TRUE(r && r->status == 200) << repo << " " << branch << ": " << (r ? r->body : "");
      Stream stream(port_, client.cookie(), str(r->Json(), "id"));
      std::vector<bj::value> seen;
      EXPECT_EQ(followToStatus(stream, seen), "FAILED") << repo << " " << branch << framesText(seen);
      EXPECT_NE(framesText(seen).find("invalid branch name"), std::string::npos) << framesText(seen);
    }
  }
  for (const auto& dir : {payment_->work(), gateway_->work(), tmp_.path()}) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned")) << dir;
  }

  std::string configPath = gateway_->work() + "/application/config/production/config.php";
  std::string configBefore = testing::ReadFile(configPath);
  for (const std::string value : {"http://x'; system('id'); //", "http://x\\", "http://x\nphpinfo();",
                                  "http://x\r\n", "http://x\"y"}) {
    bj::array routes = {bj::object{{"key", "payment"}, {"value", value}, {"targetOcp", false}}};
    auto r = client.Post("/api/routes/push", {{"routes", routes}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200) << bj::serialize(bj::value(value)) << ": " << r->body;
  }
  EXPECT_EQ(testing::ReadFile(configPath), configBefore);

  // Bodies: beyond the limit (refused on the header alone), not UTF-8, not JSON at all.
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(Raw("POST /api/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n"
                "Content-Length: 1000000000\r\n\r\n{").rfind("HTTP/1.1 413", 0), 0u);
  const std::vector<std::string> bodies = {
      std::string("{\"username\":\"a\0b\",\"password\":\"x\"}", 33), "{\"username\":", "[]", "null"};
  for (const auto& b : bodies) {
    auto r = client.Do(http::verb::post, "/api/login", b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bj::serialize(bj::value(b)) << ": " << r->body;
    auto d = client.Do(http::verb::post, "/api/deployments/new", b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 400) << bj::serialize(bj::value(b)) << ": " << d->body;
  }
  // Invalid UTF-8 in a string is taken as the replacement character: what is stored and served
  // back is valid UTF-8.
  for (const std::string name : {"a-env-\xff\xfe", "b-env-\xc0\xaf", "c-env-\xed\xa0\x80"}) {
    auto r = client.Do(http::verb::post, "/api/environments", "{\"name\":\"" + name + "\",\"values\":{}}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto envs = client.Get("/api/environments");
  ASSERT_TRUE(envs && envs->status == 200);
  EXPECT_TRUE(validUTF8(envs->body)) << envs->body;
  EXPECT_NE(envs->body.find("env-\xef\xbf\xbd"), std::string::npos) << envs->body;
  EXPECT_EQ(client.Get("/api/deployments")->status, 200);
}

}  // namespace
}  // namespace kivo

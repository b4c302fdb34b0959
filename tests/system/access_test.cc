// Bad input and access against the real corrin and agents, as tables of cases: guarded paths
// without a valid session, agent and browser sockets with wrong credentials or a foreign Origin,
// hostile deployment ids, branch names and route values, oversize and non-UTF-8 bodies, floods
// of idle connections, foreign origins, guessed passwords, file modes, log lines and host ports.
// The fixture's teardown checks that neither the password nor the agent token reached any log.

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
long procStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// An agent the test plays on its own io_context and thread: it joins under a node id and refuses
// every probe (as git does a wrong password), counting them.
class RefusingGateway {
 public:
  template <class Dial>
  explicit RefusingGateway(Dial dial) : ws_(io_) {
    dial(ws_);
    beast::get_lowest_layer(ws_).expires_never();
    read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RefusingGateway() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    thread_.join();
  }
  int probes() const { return probes_; }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto frame = bj::parse(beast::buffers_to_string(buffer_.data()), ec);
      buffer_.consume(buffer_.size());
      if (!ec && frame.is_object() && frame.as_object().contains("op") && frame.at("op") == "probe") {
        ++probes_;
        bj::object reply{{"op", "reply"}, {"id", frame.at("id")}, {"ok", false},
                         {"error", "git ls-remote: exit status 128: fatal: Authentication failed"}};
        ws_.write(asio::buffer(bj::serialize(reply)), ec);
      }
      read();
    });
  }
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::atomic<int> probes_{0};
  std::thread thread_;
};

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

  // The status line's code and the body of a raw request's answer ("403 origin not allowed\n").
  std::string StatusAndBody(const std::string& request) {
    std::string text = Raw(request);
    if (text.size() < 12) return text;
    auto body = text.find("\r\n\r\n");
    return text.substr(9, 3) + " " + (body == std::string::npos ? "" : text.substr(body + 4));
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

// Oversize bodies cost corrin nothing: each is refused on its header (413 on any route that
// would read it, 401 first where no session comes with it), whether or not its bytes follow.
TEST_F(AccessTest, OversizeBodiesAreRefusedOnTheirHeader) {
  Client client(port_);
  Ready(client);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string cookie = "Cookie: kivo_session=" + client.cookie() + "\r\n";
  const std::string big = "Content-Length: " + std::to_string(64 << 20) + "\r\n";
  struct Case {
    std::string head, want;
  };
  const std::vector<Case> cases = {
      {"POST /api/login HTTP/1.1\r\n" + host + big, "413 request body too large\n"},
      {"POST /api/deployments/new HTTP/1.1\r\n" + host + big, "401 unauthorized\n"},
      {"POST /api/deployments/new HTTP/1.1\r\n" + host + cookie + big, "413 request body too large\n"},
      {"POST /api/login HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string((64 << 10) + 1) + "\r\n",
       "413 request body too large\n"},
      {"PUT /api/environments/x HTTP/1.1\r\n" + host + cookie + "Content-Length: " +
           std::to_string((1 << 20) + 1) + "\r\n", "413 request body too large\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusAndBody(c.head + "\r\n"), c.want) << c.head;

  // Eight at once that do send their 64 MB, with and without a session: corrin's resident
  // memory stays small throughout (its peak, read from /proc).
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.expires_after(20s);
      beast::error_code ec;
      stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
      if (ec) return;
      std::string head = (i % 2 ? "POST /api/login HTTP/1.1\r\n" : "POST /api/sandboxes HTTP/1.1\r\n") + host +
                         (i % 4 == 0 ? cookie : "") + big + "\r\n";
      std::string chunk(1 << 20, '{');
      asio::write(stream, asio::buffer(head), ec);
      for (int mb = 0; mb < 64 && !ec; ++mb) asio::write(stream, asio::buffer(chunk), ec);
      std::string out(4096, '\0');
      auto n = stream.read_some(asio::buffer(out), ec);
      if (n > 0) ++answered;
    });
  }
  for (auto& t : senders) t.join();
  long peak = procStatusKiB(corrin_->pid(), "VmHWM");
  ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer (corrin is built alike) its shadow memory and quarantine alone pass
  // this bound; the bound holds for the plain build, where holding the bodies would take 512 MB.
  EXPECT_LT(peak, 64 * 1024) << "corrin's peak resident memory, KiB";
#endif
  std::cerr << "corrin peak resident memory after 8 x 64 MB bodies: " << peak / 1024 << " MiB; "
            << answered << " of 8 senders read an answer\n";
  EXPECT_EQ(client.Get("/api/deployments")->status, 200);
}

// 20,000 connections that never finish a header (held by two child processes, each within its
// own descriptor limit) do not shut out a real client: corrin admits it by closing the idle
// connection that has waited longest, and answers its login within a second.
TEST_F(AccessTest, IdleConnectionFloodDoesNotLockOutALogin) {
  Client client(port_);
  Ready(client);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;  // as many as this machine allows the test and corrin
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kPerChild = 10000;
  std::vector<pid_t> children;
  std::vector<int> done;  // closed by the test to end a child
  std::vector<int> ready;
  for (int c = 0; c < 2; ++c) {
    int release[2], report[2];
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the parent has threads.
      ::close(release[1]);
      ::close(report[0]);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int opened = 0;
      for (int i = 0; i < kPerChild; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          break;
        }
        (void)!::write(fd, "GET /api/agents HTTP/1.1\r\nHo", 28);
        ++opened;
      }
      (void)!::write(report[1], &opened, sizeof opened);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(release[0]);
    ::close(report[1]);
    children.push_back(pid);
    done.push_back(release[1]);
    ready.push_back(report[0]);
  }
  int opened = 0;
  for (int fd : ready) {
    int n = 0;
    if (::read(fd, &n, sizeof n) == sizeof n) opened += n;
    ::close(fd);
  }
  auto start = std::chrono::steady_clock::now();
  Client fresh(port_);
  auto r = fresh.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (int fd : done) ::close(fd);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::cerr << opened << " idle connections opened; a login answered in " << took.count() << " ms\n";
  EXPECT_GE(opened, 2 * kPerChild - 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_LT(took, 1s);
  EXPECT_EQ(corrin_->Log().find("too many open files"), std::string::npos) << corrin_->Log();
}

// Every state-changing route refuses a foreign Origin before doing anything, even with a live
// session; the same origin, and no Origin at all, pass.
TEST_F(AccessTest, ForeignOriginChangesNothing) {
  Client client(port_);
  Ready(client);
  auto sandbox = client.Post("/api/sandboxes", {{"name", "sb"}, {"services", bj::array{bj::object{{"repo", "payment"}}}}});
  ASSERT_TRUE(sandbox && sandbox->status == 200);
  std::string sb = str(sandbox->Json(), "id");
  auto env = client.Post("/api/environments", {{"name", "e"}, {"values", bj::object{{"A", "1"}}}});
  ASSERT_TRUE(env && env->status == 200);
  std::string envId = str(env->Json(), "id");
  auto tmpl = client.Post("/api/templates", {{"name", "t"}});
  ASSERT_TRUE(tmpl && tmpl->status == 200);
  std::string tmplId = str(tmpl->Json(), "id");
  auto counts = [&] {
    std::string out;
    for (const std::string table : {"deployments", "sandboxes", "sandbox_services", "templates", "environments", "routes"}) {
      auto rows = query("SELECT COUNT(*), COALESCE(MAX(updated_at),0) FROM " + table);
      if (table == "deployments" || table == "sandbox_services" || table == "routes") {
        rows = query("SELECT COUNT(*) FROM " + table);
      }
      out += table + "=" + (rows.empty() ? "?" : rows[0][0] + (rows[0].size() > 1 ? "/" + rows[0][1] : "")) + " ";
    }
    return out;
  };
  std::string before = counts();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string cookie = "Cookie: kivo_session=" + client.cookie() + "\r\n";
  std::string deploy = R"({"repository":"payment","branch":"main","username":"alice","password":"x"})";
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"POST", "/api/login", R"({"username":"alice","password":"x"})"},
      {"POST", "/api/logout", ""},
      {"POST", "/api/deployments/new", deploy},
      {"POST", "/api/deployments/stop", R"({"id":"0123456789abcdef","node":"micro"})"},
      {"POST", "/api/sandboxes", R"({"name":"evil"})"},
      {"PUT", "/api/sandboxes/" + sb, R"({"name":"renamed"})"},
      {"DELETE", "/api/sandboxes/" + sb, ""},
      {"POST", "/api/sandboxes/clone", R"({"templateId":")" + tmplId + R"(","name":"c"})"},
      {"POST", "/api/sandboxes/" + sb + "/deploy/payment", R"({"branch":"main"})"},
      {"POST", "/api/templates", R"({"name":"t2"})"},
      {"PUT", "/api/templates/" + tmplId, R"({"name":"t3"})"},
      {"DELETE", "/api/templates/" + tmplId, ""},
      {"POST", "/api/environments", R"({"name":"e2"})"},
      {"PUT", "/api/environments/" + envId, R"({"values":{}})"},
      {"DELETE", "/api/environments/" + envId, ""},
      {"POST", "/api/routes/push", R"({"sandboxId":")" + sb + R"(","routes":[]})"},
  };
  const std::vector<std::string> origins = {"http://evil.test", "http://127.0.0.1:1", "null",
                                            "http://localhost:" + std::to_string(port_)};
  for (const auto& origin : origins) {
    for (const auto& [method, path, body] : routes) {
      std::string request = method + " " + path + " HTTP/1.1\r\n" + host + cookie + "Origin: " + origin +
                            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
      EXPECT_EQ(StatusAndBody(request), "403 origin not allowed\n") << origin << " " << method << " " << path;
    }
  }
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(client.Get("/api/agents")->status, 200);  // the session was not logged out
  // Reads are not changes; the page's own origin may change things.
  EXPECT_EQ(StatusAndBody("GET /api/sandboxes HTTP/1.1\r\n" + host + cookie + "Origin: http://evil.test\r\n\r\n").substr(0, 3), "200");
  EXPECT_EQ(StatusAndBody("POST /api/environments HTTP/1.1\r\n" + host + cookie + "Origin: http://127.0.0.1:" +
                          std::to_string(port_) + "\r\nContent-Length: 13\r\n\r\n{\"name\":\"ok\"}").substr(0, 3),
            "200");
}

// Guessing through the gateway's probe stops at the fifth refusal of a name: the sixth attempt
// is answered 429 with Retry-After and no probe reaches the agent.
TEST_F(AccessTest, GuessedPasswordsAreThrottledBeforeTheProbe) {
  Client client(port_);
  Ready(client);
  gantrel_->Stop(SIGTERM);
  ASSERT_TRUE(testing::WaitFor([&] { return client.Get("/api/agents")->body == "[{\"node\":\"micro\"}]\n"; }, 20s));
  RefusingGateway gateway([this](auto& ws) { DialAgent(ws, "gateway"); });
  ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(client); }, 20s));
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string body = R"({"username":"mallory","password":"guess"})";
  std::string login = "POST /api/login HTTP/1.1\r\n" + host + "X-Forwarded-For: 198.51.100.7\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(StatusAndBody(login).substr(0, 3), "401") << i;
  EXPECT_EQ(gateway.probes(), 5);
  std::string sixth = Raw(login);
  EXPECT_TRUE(sixth.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << sixth;
  EXPECT_NE(sixth.find("Retry-After: 900\r\n"), std::string::npos) << sixth;
  EXPECT_TRUE(sixth.ends_with("{\"error\":\"too many failed logins; retry in 900 s\"}\n")) << sixth;
  EXPECT_EQ(gateway.probes(), 5);
}

TEST_F(AccessTest, DataFilesArePrivateAndLogLinesCannotBeForged) {
  Client client(port_);
  Ready(client);
  {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> agent(io);
    DialAgent(agent, "intruder");
    protocol::Event e;
    e.deploymentId = "00000000000000aa";
    e.kind = "log";
    e.line = "DB_PASSWORD=hunter2 line\twith tab";
    e.at = protocol::NowMillis();
    agent.write(asio::buffer(protocol::EncodeEvent(e)));
    // Agent texts that reach corrin's log: an unknown op, and a failed reply's error text.
    agent.write(asio::buffer(std::string(R"({"op":"x\n2000/01/01 00:00:00 forged op"})")));
    agent.write(asio::buffer(std::string(
        R"({"op":"reply","id":"1","ok":false,"error":"e\r\n2000/01/01 00:00:00 forged error\u001b[2J"})")));
    beast::get_lowest_layer(agent).expires_after(10s);
    agent.close(beast::websocket::close_code::normal);
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    auto log = corrin_->Log();
    return log.find("forged error") != std::string::npos && log.find("forged op") != std::string::npos;
  }, 10s)) << corrin_->Log();
  std::string log = corrin_->Log();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("2000/01/01")) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_NE(log.find("\\n2000/01/01 00:00:00 forged op"), std::string::npos) << log;
  // The deployment log file keeps its line exactly as received.
  std::string file = data_ + "/logs/00000000000000aa.log";
  ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(file); }, 10s));
  EXPECT_NE(testing::ReadFile(file).find("DB_PASSWORD=hunter2 line\twith tab"), std::string::npos);

  EXPECT_EQ(modeOf(data_), 0700u);
  EXPECT_EQ(modeOf(data_ + "/logs"), 0700u);
  EXPECT_EQ(modeOf(data_ + "/kivo.db"), 0600u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(corrin_->Log().find("can be read by others"), std::string::npos);
  // An operator's wider modes are kept, and named at the next start.
  corrin_->Stop(SIGTERM);
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data_ + "/kivo.db").c_str(), 0644), 0);
  StartCorrin();
  std::string restarted = corrin_->Log();
  EXPECT_NE(restarted.find("store: warning: data directory " + data_ + " can be read by others (mode 0755)"),
            std::string::npos) << restarted;
  EXPECT_NE(restarted.find("store: warning: database " + data_ + "/kivo.db can be read by others (mode 0644)"),
            std::string::npos) << restarted;
  EXPECT_EQ(modeOf(data_), 0755u);
}

// Host ports outside 0..65535 never reach an agent, whichever request carries them.
TEST_F(AccessTest, HostPortsOutOfRangeAreRefused) {
  Client client(port_);
  Ready(client);
  for (int port : {70000, 65536, -1, -22}) {
    auto r = client.Post("/api/deployments/new", {{"repository", "payment"}, {"branch", "main"}, {"username", "alice"},
                                                  {"password", kPassword}, {"hostPort", port}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << port;
    EXPECT_EQ(r->body, "{\"error\":\"hostPort out of range\"}\n") << port;
    auto s = client.Post("/api/sandboxes", {{"name", "sb" + std::to_string(port)},
                                            {"services", bj::array{bj::object{{"repo", "payment"}, {"hostPort", port}}}}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 400) << port;
  }
  auto env = client.Post("/api/deployments/new", {{"repository", "payment"}, {"branch", "main"}, {"username", "alice"},
                                                  {"password", kPassword}, {"env", bj::object{{"LD_PRELOAD=x", "y"}}}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 400);
  EXPECT_EQ(env->body, "{\"error\":\"invalid environment name \\\"LD_PRELOAD=x\\\"\"}\n");
  EXPECT_TRUE(query("SELECT id FROM deployments").empty());
  EXPECT_TRUE(query("SELECT id FROM sandboxes").empty());
}

}  // namespace
}  // namespace kivo

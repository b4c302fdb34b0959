// The whole system end to end: the three built programs as separate processes, real git
// checkouts with local bare origins, the real go toolchain, the fake Docker Engine and a fake
// `docker` command for the gateway's reload. Everything is driven through corrin's HTTP API and
// deployment stream, as the browser front end would.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace kivo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kToken = "e2e-agent-token-0123456789";
constexpr const char* kPassword = "s3cr3t-p4ss'\"$`;";

// A program started by the test, ended by its pid when the test is done with it.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& logPath)
      : logPath_(logPath) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& extra : env) {
        if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
      }
      if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(SIGTERM); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() const { return pid_ > 0; }
  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status;
    for (int i = 0; i < 300; ++i) {  // up to 3 s, then the hard way
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Log() const { return testing::ReadFile(logPath_); }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
};

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

struct Reply {
  int status = 0;
  std::string body;
  std::string setCookie;
  bj::value Json() const {
    boost::system::error_code ec;
    auto v = bj::parse(body, ec);
    return ec ? bj::value() : v;
  }
};

class Client {
 public:
  explicit Client(int port) : port_(port) {}

  std::optional<Reply> Do(http::verb method, const std::string& target, const std::string& body = "") {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(30s);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
    if (ec) return std::nullopt;
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!cookie_.empty()) req.set(http::field::cookie, "kivo_session=" + cookie_);
    if (!body.empty()) {
      req.body() = body;
      req.set(http::field::content_type, "application/json");
    }
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) return std::nullopt;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) return std::nullopt;
    Reply reply{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::set_cookie])};
    return reply;
  }
  std::optional<Reply> Get(const std::string& target) { return Do(http::verb::get, target); }
  std::optional<Reply> Post(const std::string& target, const bj::value& body) {
    return Do(http::verb::post, target, bj::serialize(body));
  }

  void SetCookie(std::string token) { cookie_ = std::move(token); }
  const std::string& cookie() const { return cookie_; }
  int port() const { return port_; }

 private:
  int port_;
  std::string cookie_;
};

// A browser watching one deployment.
class Stream {
 public:
  Stream(int port, const std::string& cookie, const std::string& id) : ws_(io_) {
    beast::get_lowest_layer(ws_).expires_after(10s);
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    ws_.set_option(beast::websocket::stream_base::decorator([cookie](beast::websocket::request_type& req) {
      req.set(http::field::cookie, "kivo_session=" + cookie);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/deployments/" + id);
    beast::get_lowest_layer(ws_).expires_never();
  }
  // The next frame, or null when none came within limit.
  bj::value Next(std::chrono::seconds limit = 60s) {
    beast::get_lowest_layer(ws_).expires_after(limit);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return nullptr;
    return bj::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
};

std::string str(const bj::value& v, const char* key) {
  if (!v.is_object()) return "";
  auto* m = v.get_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : "";
}

// Reads frames until a status event; returns its state, with every frame seen appended to seen.
std::string framesText(const std::vector<bj::value>& seen) {
  std::string out;
  for (const auto& f : seen) out += bj::serialize(f) + "\n";
  return out;
}

std::string followToStatus(Stream& stream, std::vector<bj::value>& seen) {
  for (int i = 0; i < 200; ++i) {
    auto frame = stream.Next(120s);
    if (frame.is_null()) return "";
    seen.push_back(frame);
    if (str(frame, "kind") == "status") return str(frame, "state");
  }
  return "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

constexpr const char* kGatewayConfig =
    "<?php\n"
    "$config['base_url'] = 'https://api.example.test/';\n"
    "$config['payment_url'] = 'http://payment.default:8080'; // payment service\n"
    "$config['user_url']    =    'http://user.default:8080';\n"
    "  $config['indented_url'] = 'http://untouched';\n";

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corrinBin_ = testing::RequireEnv("KIVO_CORRIN");
    gantrelBin_ = testing::RequireEnv("KIVO_GANTREL");
    tessikBin_ = testing::RequireEnv("KIVO_TESSIK");
    ASSERT_FALSE(corrinBin_.empty() || gantrelBin_.empty() || tessikBin_.empty());

    home_ = tmp_.Join("home");
    std::filesystem::create_directories(home_);
    data_ = tmp_.Join("data");
    gateway_ = std::make_unique<testing::GitFixture>(tmp_.Join("gateway"));
    gateway_->PushCommit("main", "application/config/production/config.php", kGatewayConfig, "config");
    testing::Git(gateway_->work(), {"pull", "-q", "origin", "main"});
    payment_ = std::make_unique<testing::GitFixture>(tmp_.Join("payment"));
    payment_->PushCommit("main", "go.mod", "module payment\n\ngo 1.19\n", "module");
    payment_->PushCommit("main", "main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"payment up\") }\n", "main");
    payment_->PushCommit("feature/fast", "fast.go", "package main\n\nconst fast = true\n", "fast path");
    testing::Git(payment_->work(), {"pull", "-q", "origin", "main"});
    // Branches are listed from the checkout's own heads.
    testing::Git(payment_->work(), {"fetch", "-q", "origin"});
    testing::Git(payment_->work(), {"branch", "-q", "--track", "feature/fast", "origin/feature/fast"});

    // The gateway's reload goes through `docker exec`; the fake records its arguments.
    bin_ = tmp_.Join("bin");
    std::filesystem::create_directories(bin_);
    testing::WriteFile(bin_ + "/docker", "#!/bin/sh\necho \"$@\" >> \"" + tmp_.Join("docker-calls") + "\"\n");
    ::chmod((bin_ + "/docker").c_str(), 0755);

    std::filesystem::create_directories(tmp_.Join("engine"));
    engine_ = std::make_unique<testing::FakeEngine>(tmp_.Join("engine"));
    port_ = freePort();
    StartCorrin();
    std::vector<std::string> agentEnv = {
        "KIVO_CP_URL=ws://127.0.0.1:" + std::to_string(port_) + "/ws/agent",
        std::string("KIVO_AGENT_TOKEN=") + kToken,
        "DOCKER_HOST=" + engine_->Host(),
        "PATH=" + bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home_,
        "GOCACHE=" + home_ + "/gocache",
        "GOPATH=" + home_ + "/gopath",
        "GOFLAGS=-mod=mod",
        "GOPROXY=off",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
    };
    auto gatewayEnv = agentEnv;
    gatewayEnv.push_back("KIVO_REPOS=api-gateway=" + gateway_->work());
    auto microEnv = agentEnv;
    microEnv.push_back("KIVO_REPOS=payment=" + payment_->work());
    gantrel_ = std::make_unique<Child>(std::vector<std::string>{gantrelBin_}, gatewayEnv, tmp_.Join("gantrel.log"));
    tessik_ = std::make_unique<Child>(std::vector<std::string>{tessikBin_}, microEnv, tmp_.Join("tessik.log"));
    ASSERT_TRUE(gantrel_->Running() && tessik_->Running());
  }

  void TearDown() override {
    if (corrin_) corrin_->Stop(SIGTERM);
    if (gantrel_) gantrel_->Stop(SIGTERM);
    if (tessik_) tessik_->Stop(SIGTERM);
    std::string all = (corrin_ ? corrin_->Log() : "") + (gantrel_ ? gantrel_->Log() : "") +
                      (tessik_ ? tessik_->Log() : "") + testing::ReadFile(tmp_.Join("corrin-old.log"));
    // No secret may reach any log of the whole run.
    EXPECT_EQ(all.find(kPassword), std::string::npos);
    EXPECT_EQ(all.find(kToken), std::string::npos);
    if (HasFailure()) {
      std::cerr << "--- corrin\n" << (corrin_ ? corrin_->Log() : "") << "--- gantrel\n"
                << (gantrel_ ? gantrel_->Log() : "") << "--- tessik\n" << (tessik_ ? tessik_->Log() : "");
    }
  }

  void StartCorrin() {
    corrin_ = std::make_unique<Child>(
        std::vector<std::string>{corrinBin_, "-addr", "127.0.0.1:" + std::to_string(port_), "-data", data_},
        std::vector<std::string>{std::string("KIVO_AGENT_TOKEN=") + kToken}, tmp_.Join("corrin.log"));
    ASSERT_TRUE(corrin_->Running());
    Client probe(port_);
    ASSERT_TRUE(testing::WaitFor([&] { return probe.Get("/").has_value(); }, 10s)) << corrin_->Log();
  }

  bool agentsConnected(Client& client) {
    auto r = client.Get("/api/agents");
    return r && r->status == 200 && r->body == "[{\"node\":\"gateway\"},{\"node\":\"micro\"}]\n";
  }

  void login(Client& client) {
    auto r = client.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(r->setCookie.rfind("kivo_session=", 0), 0u);
    client.SetCookie(r->setCookie.substr(13, 32));
  }

  // One row of kivo.db, read directly: the test checks what corrin stored, not what it answers.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2((data_ + "/kivo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          auto* text = sqlite3_column_text(stmt, i);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  std::string corrinBin_, gantrelBin_, tessikBin_;
  testing::TempDir tmp_;
  std::string home_, data_, bin_;
  std::unique_ptr<testing::GitFixture> gateway_, payment_;
  std::unique_ptr<testing::FakeEngine> engine_;
  int port_ = 0;
  std::unique_ptr<Child> corrin_, gantrel_, tessik_;
};

TEST_F(SystemTest, WholeRoadOfDeploymentsSandboxesRoutesAndRestart) {
  Client client(port_);

  // 1. Log in through the gateway agent's probe of the real checkout, then log out.
  EXPECT_EQ(client.Get("/api/agents")->status, 401) << "the guard needs a session";
  // The login succeeds once the gateway agent has connected.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = client.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
    return r && r->status == 200;
  }, 20s));
  {
    Client other(port_);
    login(other);
    auto out = other.Post("/api/logout", bj::object{});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->setCookie, "kivo_session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_EQ(other.Get("/api/agents")->status, 401);
  }
  login(client);

  // 2. Repositories, branches and agents.
  ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(client); }, 20s));
  auto repos = client.Get("/api/repos");
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->Json(), bj::parse(R"([{"name":"api-gateway","node":"gateway","path":")" +
                                     gateway_->work() + R"("},{"name":"payment","node":"micro","path":")" +
                                     payment_->work() + R"("}])"));
  auto branches = client.Get("/api/repos/branches?repo=payment");
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->body, "[\"feature/fast\",\"main\"]\n");

  // 3. Environment, template, sandbox cloned from it.
  auto env = client.Post("/api/environments", {{"name", "staging"}, {"values", {{"MODE", "sandbox"}, {"LEVEL", "3"}}}});
  ASSERT_TRUE(env && env->status == 200) << (env ? env->body : "");
  std::string envId = str(env->Json(), "id");
  bj::array services = {
      bj::object{{"repo", "api-gateway"}, {"branch", "main"}, {"hostPort", 8090}},
      bj::object{{"repo", "payment"}, {"branch", "main"}, {"envId", envId}, {"hostPort", 9100}},
  };
  auto tmpl = client.Post("/api/templates", {{"name", "checkout-flow"}, {"gatewayBranch", "main"}, {"services", services}});
  ASSERT_TRUE(tmpl && tmpl->status == 200) << (tmpl ? tmpl->body : "");
  auto clone = client.Post("/api/sandboxes/clone", {{"templateId", str(tmpl->Json(), "id")}, {"name", "team-a"}});
  ASSERT_TRUE(clone && clone->status == 200) << (clone ? clone->body : "");
  std::string sandboxId = str(clone->Json(), "id");
  auto sandbox = client.Get("/api/sandboxes/" + sandboxId);
  ASSERT_TRUE(sandbox && sandbox->status == 200);
  ASSERT_EQ(sandbox->Json().at("services").as_array().size(), 2u) << sandbox->body;

  // Deploy the Go service of the sandbox with its stored port and environment.
  auto dep = client.Post("/api/sandboxes/" + sandboxId + "/deploy/payment",
                         {{"branch", "feature/fast"}, {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(dep && dep->status == 200) << (dep ? dep->body : "");
  std::string paymentId = str(dep->Json(), "id");
  ASSERT_EQ(paymentId.size(), 16u);
  {
    Stream stream(port_, client.cookie(), paymentId);
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
    bool sawBuild = false;
    for (const auto& f : seen) sawBuild = sawBuild || (str(f, "stage") == "go build" && str(f, "line") == "ok");
    EXPECT_TRUE(sawBuild);
    ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));
    engine_->AppendLog("kivo-payment", 1, "payment up\nlistening on 9100\n");
    auto first = stream.Next(10s);
    auto second = stream.Next(10s);
    EXPECT_EQ(str(first, "kind"), "log");
    EXPECT_EQ(str(first, "line"), "payment up");
    EXPECT_EQ(str(second, "line"), "listening on 9100");
  }
  auto paymentContainer = engine_->Container("kivo-payment");
  ASSERT_TRUE(paymentContainer);
  auto create = bj::parse(paymentContainer->createBody);
  auto envList = create.at("Env").as_array();
  std::vector<std::string> envStrings;
  for (const auto& e : envList) envStrings.emplace_back(e.as_string());
  EXPECT_NE(std::find(envStrings.begin(), envStrings.end(), "MODE=sandbox"), envStrings.end()) << paymentContainer->createBody;
  EXPECT_NE(paymentContainer->createBody.find("9100"), std::string::npos);

  auto rows = query("SELECT sandbox_id, repository, branch, user, state, host_port FROM deployments WHERE id = '" + paymentId + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{sandboxId, "payment", "feature/fast", "alice", "RUNNING", "9100"}));
  auto progress = query("SELECT stage, ok FROM progress WHERE deployment_id = '" + paymentId + "' ORDER BY rowid");
  EXPECT_GE(progress.size(), 5u);
  ASSERT_TRUE(testing::WaitFor([&] {
    return lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log")).size() == 2;
  }));
  auto logLines = lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log"));
  EXPECT_EQ(logLines[1].substr(12), " listening on 9100");

  // Deploy the gateway directly (not through the sandbox) and see it run.
  auto gw = client.Post("/api/deployments/new", {{"repository", "api-gateway"}, {"branch", "main"},
                                                  {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(gw && gw->status == 200) << (gw ? gw->body : "");
  {
    Stream stream(port_, client.cookie(), str(gw->Json(), "id"));
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
  }

  // 4. Route overrides for the sandbox: stored, pushed, read back, re-applied after a redeploy.
  bj::array routes = {bj::object{{"key", "payment"}, {"value", "http://sandbox-a:9100"}, {"targetOcp", false}}};
  auto push = client.Post("/api/routes/push", {{"sandboxId", sandboxId}, {"routes", routes}});
  ASSERT_TRUE(push);
  ASSERT_EQ(push->status, 200) << push->body << gantrel_->Log();
  std::string configPath = gateway_->work() + "/application/config/production/config.php";
  EXPECT_NE(testing::ReadFile(configPath).find("$config['payment_url'] = 'http://sandbox-a:9100'; // payment service\n"),
            std::string::npos);
  auto listed = client.Get("/api/routes");
  ASSERT_TRUE(listed && listed->status == 200);
  auto state = listed->Json().at("data");
  EXPECT_EQ(str(state.at("routes"), "payment"), "http://sandbox-a:9100");
  EXPECT_EQ(str(state.at("defaults"), "payment"), "http://payment.default:8080");
  EXPECT_EQ(str(state.at("overrides").at(sandboxId).at("payment"), "value"), "http://sandbox-a:9100");
  EXPECT_NE(testing::ReadFile(tmp_.Join("docker-calls")).find("exec kivo-api-gateway apache2ctl -k graceful"),
            std::string::npos);

  // A gateway deployment resets the checkout; the sandbox's overrides come back afterwards.
  auto redeploy = client.Post("/api/sandboxes/" + sandboxId + "/deploy/api-gateway",
                              {{"branch", "main"}, {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(redeploy && redeploy->status == 200) << (redeploy ? redeploy->body : "");
  {
    Stream stream(port_, client.cookie(), str(redeploy->Json(), "id"));
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
    bool restored = false;
    for (const auto& f : seen) restored = restored || (str(f, "stage") == "restore routes" && str(f, "line") == "ok");
    EXPECT_TRUE(restored);
  }
  std::string config = testing::ReadFile(configPath);
  EXPECT_NE(config.find("'http://sandbox-a:9100'; // payment service"), std::string::npos) << config;
  EXPECT_NE(config.find("  $config['indented_url'] = 'http://untouched';\n"), std::string::npos);

  // 5. Stop the gateway deployment: STOPPED, and its container removed.
  std::string gwId = str(redeploy->Json(), "id");
  auto stop = client.Post("/api/deployments/stop", {{"id", gwId}});
  ASSERT_TRUE(stop && stop->status == 200) << (stop ? stop->body : "");
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  ASSERT_TRUE(testing::WaitFor([&] { return !engine_->Container("kivo-api-gateway").has_value(); }, 20s));
  auto listAfterStop = client.Get("/api/deployments");
  ASSERT_TRUE(listAfterStop);
  bool stopped = false;
  auto deployments = listAfterStop->Json();
  for (const auto& d : deployments.as_array()) {
    if (str(d, "id") == gwId) stopped = str(d, "state") == "STOPPED";
  }
  EXPECT_TRUE(stopped) << listAfterStop->body;

  // Restart corrin while both agents run: they come back by themselves, old sessions are gone,
  // records and log files stay, and an old deployment's new output appends to its file.
  std::string oldCookie = client.cookie();
  corrin_->Stop(SIGKILL);
  std::filesystem::rename(tmp_.Join("corrin.log"), tmp_.Join("corrin-old.log"));
  StartCorrin();
  Client fresh(port_);
  fresh.SetCookie(oldCookie);
  EXPECT_EQ(fresh.Get("/api/deployments")->status, 401);
  ASSERT_TRUE(testing::WaitFor([&] {
    Client c(port_);
    auto r = c.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
    if (!r || r->status != 200) return false;
    fresh.SetCookie(r->setCookie.substr(13, 32));
    return true;
  }, 20s));
  ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(fresh); }, 20s));
  auto after = fresh.Get("/api/deployments");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Json().as_array().size(), 3u);
  engine_->AppendLog("kivo-payment", 2, "after restart\n");
  ASSERT_TRUE(testing::WaitFor([&] {
    return lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log")).size() == 3;
  }, 10s));
  EXPECT_EQ(lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log"))[2].substr(12), " after restart");
}

}  // namespace
}  // namespace kivo

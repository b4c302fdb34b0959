#pragma once

// What the tests over the three built programs share: a child process ended by its pid, a
// loopback HTTP client and deployment stream as the browser uses them, and a fixture that starts
// corrin and both agents with real git checkouts and either the fake Docker Engine with a fake
// `docker` (faults on demand) or the test run's real engine with the real `docker`.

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
#include "agentlib/testing/test_engine.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace kivo {
namespace systest {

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
  // Whether the program has ended (it is then reaped); false while it runs.
  bool Exited() {
    int status;
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  pid_t pid() const { return pid_; }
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

inline int freePort() {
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
  // The next frame, or null when none came within limit. A read that outlasts the limit stays
  // pending and the next call goes on with it: the stream stays usable, so a caller can wait in
  // short steps (a timed-out read on the socket itself would close it).
  bj::value Next(std::chrono::seconds limit = 60s) {
    if (!reading_) {
      reading_ = true;
      readDone_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](beast::error_code e, std::size_t) {
        readError_ = e;
        readDone_ = true;
      });
    }
    RunUntil(readDone_, limit);
    if (!readDone_) return nullptr;
    reading_ = false;
    if (readError_) return nullptr;
    return bj::parse(beast::buffers_to_string(buffer_.data()));
  }
  // Writes one text message as a browser would; false when the write failed or took over 10 s.
  bool Send(const std::string& text) {
    bool done = false;
    beast::error_code ec = asio::error::operation_aborted;
    ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done, 10s);
    if (!done) {
      // The handler refers to this frame: end the write before returning.
      beast::get_lowest_layer(ws_).socket().cancel();
      RunUntil(done, 10s);
    }
    return done && !ec;
  }

 private:
  // Runs handlers until flag is set or limit has passed; a pending read does not hold it up.
  void RunUntil(const bool& flag, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!flag && io_.run_one_until(deadline) > 0) {
    }
  }

  asio::io_context io_;
  // A pending read refers to these; they outlive the stream.
  beast::flat_buffer buffer_;
  beast::error_code readError_;
  bool reading_ = false;
  bool readDone_ = false;
  beast::websocket::stream<beast::tcp_stream> ws_;
};

// A WebSocket handshake with the given headers; the answer's status (101 when upgraded), 0 when
// the exchange itself failed.
inline int Handshake(int port, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return 0;
  ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  beast::websocket::response_type res;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  return static_cast<int>(res.result_int());
}

inline std::string str(const bj::value& v, const char* key) {
  if (!v.is_object()) return "";
  auto* m = v.get_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : "";
}

inline std::string framesText(const std::vector<bj::value>& seen) {
  std::string out;
  for (const auto& f : seen) out += bj::serialize(f) + "\n";
  return out;
}

// Reads frames until a status event; returns its state, with every frame seen appended to seen.
inline std::string followToStatus(Stream& stream, std::vector<bj::value>& seen) {
  for (int i = 0; i < 200; ++i) {
    auto frame = stream.Next(120s);
    if (frame.is_null()) return "";
    seen.push_back(frame);
    if (str(frame, "kind") == "status") return str(frame, "state");
  }
  return "";
}

inline std::vector<std::string> lines(const std::string& text) {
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

// A Go service that serves HTTP on 8080 in its container: it answers with its name and the MODE
// of its environment, and writes a line per request, so a test makes container output on demand.
constexpr const char* kServiceMain = R"go(package main

import (
	"fmt"
	"net/http"
	"os"
)

func main() {
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		fmt.Println("payment served", r.URL.Path)
		fmt.Fprintf(w, "payment is up (MODE=%s)\n", os.Getenv("MODE"))
	})
	fmt.Println("payment listening on :8080")
	if err := http.ListenAndServe(":8080", nil); err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
}
)go";

class SystemTest : public ::testing::Test {
 protected:
  // A fixture of the real engine sets this in its constructor.
  bool useRealEngine_ = false;

  void SetUp() override {
    if (useRealEngine_) {
      if (testing::SkipEngine()) GTEST_SKIP() << testing::kSkipEngineNote;
      auto engine = testing::TestEngine::FromFixture();
      ASSERT_TRUE(engine) << engine.error().message();
      realEngine_ = *engine;
    }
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
    payment_->PushCommit("main", "main.go",
                         useRealEngine_ ? kServiceMain
                                        : "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"payment up\") }\n",
                         "main");
    payment_->PushCommit("feature/fast", "fast.go", "package main\n\nconst fast = true\n", "fast path");
    testing::Git(payment_->work(), {"pull", "-q", "origin", "main"});
    // Branches are listed from the checkout's own heads.
    testing::Git(payment_->work(), {"fetch", "-q", "origin"});
    testing::Git(payment_->work(), {"branch", "-q", "--track", "feature/fast", "origin/feature/fast"});

    bin_ = tmp_.Join("bin");
    std::filesystem::create_directories(bin_);
    std::string dockerHost;
    if (realEngine_) {
      dockerHost = realEngine_->Host();
    } else {
      // The gateway's reload goes through `docker exec`; the fake records its arguments.
      testing::WriteFile(bin_ + "/docker", "#!/bin/sh\necho \"$@\" >> \"" + tmp_.Join("docker-calls") + "\"\n");
      ::chmod((bin_ + "/docker").c_str(), 0755);
      std::filesystem::create_directories(tmp_.Join("engine"));
      engine_ = std::make_unique<testing::FakeEngine>(tmp_.Join("engine"));
      dockerHost = engine_->Host();
    }
    // One go cache per build directory (KIVO_GOCACHE) keeps the service builds quick after the
    // first run.
    const char* goCache = std::getenv("KIVO_GOCACHE");
    // Another test's program can take the free port before corrin binds it; corrin then ends at
    // once and the test takes another port.
    for (int attempt = 1;; ++attempt) {
      port_ = freePort();
      if (startCorrinAnswering()) break;
      ASSERT_LT(attempt, 5) << corrin_->Log();
    }
    std::vector<std::string> agentEnv = {
        "KIVO_CP_URL=ws://127.0.0.1:" + std::to_string(port_) + "/ws/agent",
        std::string("KIVO_AGENT_TOKEN=") + kToken,
        "DOCKER_HOST=" + dockerHost,
        "PATH=" + bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home_,
        "GOCACHE=" + (goCache && *goCache ? std::string(goCache) : home_ + "/gocache"),
        // The services run in the stand-in image, which has no C library.
        "CGO_ENABLED=0",
        "GOPATH=" + home_ + "/gopath",
        "GOFLAGS=-mod=mod",
        "GOPROXY=off",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
    };
    gatewayEnv_ = agentEnv;
    gatewayEnv_.push_back("KIVO_REPOS=api-gateway=" + gateway_->work());
    microEnv_ = agentEnv;
    microEnv_.push_back("KIVO_REPOS=payment=" + payment_->work());
    gantrel_ = std::make_unique<Child>(std::vector<std::string>{gantrelBin_}, gatewayEnv_, tmp_.Join("gantrel.log"));
    StartTessik();
    ASSERT_TRUE(gantrel_->Running() && tessik_->Running());
  }

  void TearDown() override {
    if (corrin_) corrin_->Stop(SIGTERM);
    if (gantrel_) gantrel_->Stop(SIGTERM);
    if (tessik_) tessik_->Stop(SIGTERM);
    // The engine outlives the test (one per test run); the containers of its repositories do not.
    if (realEngine_) {
      for (const auto& name : realEngine_->ContainerNames()) {
        if (name != "kivo-api-gateway" && name != "kivo-payment") continue;
        auto removed = realEngine_->Docker({"rm", "-f", name});
        EXPECT_EQ(removed.status, 0) << "docker rm -f " << name << ": " << removed.stderrText;
      }
    }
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

  void StartTessik() {
    tessik_ = std::make_unique<Child>(std::vector<std::string>{tessikBin_}, microEnv_, tmp_.Join("tessik.log"));
  }

  void StartCorrin() { ASSERT_TRUE(startCorrinAnswering()) << corrin_->Log(); }

  // Starts corrin on port_ and waits until it answers (true) or ends (false), at most 10 s.
  bool startCorrinAnswering() {
    corrin_ = std::make_unique<Child>(
        std::vector<std::string>{corrinBin_, "-addr", "127.0.0.1:" + std::to_string(port_), "-data", data_},
        std::vector<std::string>{std::string("KIVO_AGENT_TOKEN=") + kToken}, tmp_.Join("corrin.log"));
    if (!corrin_->Running()) return false;
    Client probe(port_);
    bool answered = false;
    testing::WaitFor([&] { return (answered = probe.Get("/").has_value()) || corrin_->Exited(); }, 10s);
    return answered;
  }

  bool agentsConnected(Client& client) {
    auto r = client.Get("/api/agents");
    return r && r->status == 200 && r->body == "[{\"node\":\"gateway\"},{\"node\":\"micro\"}]\n";
  }

  // Logs in once the gateway agent answers the login probe, then waits for both agents.
  void Ready(Client& client) {
    ASSERT_TRUE(testing::WaitFor([&] {
      auto r = client.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
      if (!r || r->status != 200) return false;
      client.SetCookie(r->setCookie.substr(13, 32));
      return true;
    }, 20s));
    ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(client); }, 20s));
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
  std::vector<std::string> gatewayEnv_, microEnv_;
  std::unique_ptr<testing::GitFixture> gateway_, payment_;
  std::unique_ptr<testing::FakeEngine> engine_;
  std::optional<testing::TestEngine> realEngine_;
  int port_ = 0;
  std::unique_ptr<Child> corrin_, gantrel_, tessik_;
};

}  // namespace systest
}  // namespace kivo

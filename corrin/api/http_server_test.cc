#include "corrin/api/http_server.h"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/api/auth.h"
#include "corrin/api/testing/http_test_support.h"

namespace kivo::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using kivo::testing::WaitFor;

// Polls in small steps until done() holds (bounded): how the test handlers wait.
asio::awaitable<void> pollUntil(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

using testing::HttpClient;
using Served = testing::LoopbackServer;

// What the test handlers answer: the route that ran.
Handler answer(std::string name) {
  return [name](const Request&, std::shared_ptr<base::Context>, HttpResponse& res) -> asio::awaitable<void> {
    httpError(res, http::status::ok, name);
    co_return;
  };
}

StreamHandler streamAnswer(std::string name) {
  return [name](HttpRequest req, beast::tcp_stream stream, beast::flat_buffer) -> asio::awaitable<void> {
    HttpResponse res;
    httpError(res, http::status::ok, name + " " + std::string(req.target()));
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  };
}

struct FakeClock {
  Sessions::Clock::time_point now{std::chrono::hours(1000)};
};

// The guard in front of a route table shaped like corrin's, with a logout that counts its calls.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : sess_([this] { return clock_.now; }),
        router_(std::make_shared<Router>()),
        served_((build(), withAuth(sess_, [r = router_](const Request& req) { return r->Route(req); }))) {}

  void build() {
    router_->Handle("/api/login", answer("login"));
    router_->Handle("/api/logout", [this](const Request&, std::shared_ptr<base::Context>,
                                          HttpResponse& res) -> asio::awaitable<void> {
      ++logouts_;
      httpError(res, http::status::ok, "logout");
      co_return;
    });
    router_->Handle("/api/sandboxes", answer("sandboxes"));
    router_->Handle("/api/sandboxes/", answer("sandbox by id"));
    router_->Handle("/ws/agent", streamAnswer("agent"));
    router_->Handle("/ws/deployments/", streamAnswer("stream"));
  }

  FakeClock clock_;
  Sessions sess_;
  std::shared_ptr<Router> router_;
  std::atomic<int> logouts_{0};
  Served served_;
};

struct GuardCase {
  const char* name;
  const char* method;
  const char* target;
  const char* cookie;  // "$valid", "$expired" and "$revoked" stand for tokens of those kinds
  int status;
  const char* body;  // or the Location of a redirect
};

class Guard : public GuardTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guard, DecidesBeforeRouting) {
  const auto& c = GetParam();
  auto valid = sess_.Issue("ann");
  auto revoked = sess_.Issue("ann");
  sess_.Revoke(revoked);
  auto expired = sess_.Issue("ann");
  clock_.now += kSessionLifetime;
  valid = sess_.Issue("ann");
  std::string cookie = c.cookie;
  for (auto [word, token] : {std::pair{"$valid", valid}, {"$expired", expired}, {"$revoked", revoked}}) {
    if (auto at = cookie.find(word); at != std::string::npos) cookie.replace(at, std::string(word).size(), token);
  }

  HttpClient client(served_.port());
  testing::Headers headers;
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  auto res = client.Send(c.method, c.target, headers);
  EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status));
  if (c.status == 301) {
    EXPECT_EQ(res[http::field::location], c.body);
  } else {
    EXPECT_EQ(res.body(), std::string(c.body) + "\n");
  }
  if (c.status == 401) {
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(logouts_, 0);
    EXPECT_TRUE(sess_.Valid(valid));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    ::testing::Values(
        GuardCase{"login_open", "POST", "/api/login", "", 200, "login"},
        GuardCase{"login_slash_guarded", "GET", "/api/login/", "", 401, "unauthorized"},
        GuardCase{"logout_guarded", "POST", "/api/logout", "", 401, "unauthorized"},
        GuardCase{"logout_revoked_token", "GET", "/api/logout", "kivo_session=$revoked", 401, "unauthorized"},
        GuardCase{"logout_valid", "GET", "/api/logout", "kivo_session=$valid", 200, "logout"},
        GuardCase{"unrouted_api_guarded", "GET", "/api/nothing", "", 401, "unauthorized"},
        GuardCase{"unrouted_api_with_session", "GET", "/api/nothing", "kivo_session=$valid", 404,
                  "404 page not found"},
        GuardCase{"root_not_found", "GET", "/", "", 404, "404 page not found"},
        GuardCase{"expired_token", "GET", "/api/sandboxes/x", "kivo_session=$expired", 401, "unauthorized"},
        GuardCase{"prefix_with_session", "GET", "/api/sandboxes/x", "a=1; kivo_session=$valid", 200,
                  "sandbox by id"},
        GuardCase{"first_cookie_counts", "GET", "/api/sandboxes", "kivo_session=nope; kivo_session=$valid",
                  401, "unauthorized"},
        GuardCase{"other_cookie_name", "GET", "/api/sandboxes", "kivo_sessionx=$valid", 401, "unauthorized"},
        GuardCase{"stream_guarded", "GET", "/ws/deployments/abc", "", 401, "unauthorized"},
        GuardCase{"stream_with_session", "GET", "/ws/deployments/abc", "kivo_session=$valid", 200,
                  "stream /ws/deployments/abc"},
        GuardCase{"agent_socket_open", "GET", "/ws/agent?node=micro", "", 200, "agent /ws/agent?node=micro"},
        GuardCase{"decoded_path_guarded", "GET", "/api/%2e%2e/login", "", 401, "unauthorized"},
        GuardCase{"decoded_path_with_session", "GET", "/api/%2e%2e/login", "kivo_session=$valid", 301,
                  "/login"},
        GuardCase{"unclean_path_redirected_unguarded", "GET", "//api//sandboxes", "", 301, "/api/sandboxes"},
        GuardCase{"stream_root_redirected", "GET", "/ws/deployments", "", 301, "/ws/deployments/"}),
    [](const auto& info) { return std::string(info.param.name); });

class Wire : public ::testing::Test {
 protected:
  Wire()
      : router_(std::make_shared<Router>()),
        served_((build(), [r = router_](const Request& req) { return r->Route(req); })) {}

  void build() {
    router_->Handle("/ws/deployments/", streamAnswer("stream"));
    router_->Handle("/api/wait", [this](const Request&, std::shared_ptr<base::Context> ctx,
                                        HttpResponse& res) -> asio::awaitable<void> {
      started_ = true;
      co_await pollUntil([&] { return ctx->Err().has_value(); });
      ended_ = ctx->Err().has_value();
      httpError(res, http::status::ok, "waited");
    });
    router_->Handle("/api/echo", [](const Request& req, std::shared_ptr<base::Context>,
                                    HttpResponse& res) -> asio::awaitable<void> {
      httpError(res, http::status::ok, std::string(req.method()) + " " + req.path + " " + req.body());
      co_return;
    });
    router_->Handle("/api/slow", [this](const Request&, std::shared_ptr<base::Context> ctx,
                                        HttpResponse& res) -> asio::awaitable<void> {
      started_ = true;
      co_await pollUntil([this] { return release_.load(); });
      httpError(res, http::status::ok, ctx->Err() ? "cancelled" : "live");
    });
    router_->Handle("/api/throw", [](const Request&, std::shared_ptr<base::Context>,
                                     HttpResponse&) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
  }

  std::shared_ptr<Router> router_;
  std::atomic<bool> started_{false}, ended_{false}, release_{false};
  Served served_;
};

TEST_F(Wire, RedirectAnswersByMethod) {
  HttpClient client(served_.port());
  auto get = client.Send("GET", "//api//x?a=1&b=2");
  EXPECT_EQ(get.result(), http::status::moved_permanently);
  EXPECT_EQ(get[http::field::location], "/api/x?a=1&b=2");
  EXPECT_EQ(get[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/api/x?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get[http::field::content_length], std::to_string(get.body().size()));
  EXPECT_FALSE(get[http::field::date].empty());

  auto head = client.Send("HEAD", "/ws/deployments");
  EXPECT_EQ(head[http::field::location], "/ws/deployments/");
  EXPECT_EQ(head[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(head.count(http::field::content_length), 0u);

  auto post = client.Send("POST", "/a/./b");
  EXPECT_EQ(post[http::field::location], "/a/b");
  EXPECT_EQ(post.count(http::field::content_type), 0u);
  EXPECT_EQ(post[http::field::content_length], "0");
  EXPECT_EQ(post.body(), "");

  // The connection stayed usable throughout.
  auto notFound = client.Send("DELETE", "/x");
  EXPECT_EQ(notFound.result(), http::status::not_found);
  EXPECT_EQ(notFound[http::field::content_length], "19");
  EXPECT_EQ(notFound["X-Content-Type-Options"], "nosniff");
}

TEST_F(Wire, ClientGoingAwayCancelsContext) {
  HttpClient client(served_.port());
  client.Write("GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  EXPECT_FALSE(ended_);
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return ended_.load(); }));
}

TEST_F(Wire, PipelinedRequestKeptAndContextLive) {
  HttpClient client(served_.port());
  client.Write("GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  client.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  release_ = true;
  EXPECT_EQ(client.Read().body(), "live\n");
  EXPECT_EQ(client.Read().body(), "POST /api/echo hi\n");
}

TEST_F(Wire, MalformedRequestsRefused) {
  struct Case {
    const char* request;
    const char* answer;
  };
  for (const auto& c : std::vector<Case>{
           {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
           {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
           {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
           {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request: too many Host headers"},
           {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400 Bad Request"}}) {
    HttpClient client(served_.port());
    client.Write(c.request);
    EXPECT_EQ(client.ReadAll(), std::string("HTTP/1.1 ") + c.answer +
                                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                                    c.answer)
        << c.request;
  }
}

TEST_F(Wire, HTTP10AndConnectionClose) {
  HttpClient old(served_.port());
  old.Write("GET /x HTTP/1.0\r\n\r\n");
  auto text = old.ReadAll();
  EXPECT_TRUE(text.starts_with("HTTP/1.0 404 Not Found\r\n")) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\n404 page not found\n")) << text;

  HttpClient closing(served_.port());
  closing.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\nz");
  text = closing.ReadAll();
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("POST /api/echo z\n")) << text;
}

TEST_F(Wire, ExpectContinueAndHeadBodies) {
  HttpClient client(served_.port());
  client.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(client.Read().result(), http::status::continue_);
  client.Write("abc");
  EXPECT_EQ(client.Read().body(), "POST /api/echo abc\n");

  auto head = client.Send("HEAD", "/api/echo");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], "16");  // "HEAD /api/echo \n", not sent
  EXPECT_EQ(client.Send("GET", "/api/echo").body(), "GET /api/echo \n");
}

TEST_F(Wire, HandlerExceptionClosesOnlyItsConnection) {
  HttpClient client(served_.port());
  client.Write("GET /api/throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadAll(), "");
  HttpClient next(served_.port());
  EXPECT_EQ(next.Send("GET", "/api/echo").result(), http::status::ok);
}

TEST(Listen, ErrorsInPlatformWords) {
  asio::io_context ioc;
  HttpServer first(ioc, {});
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  auto port = std::to_string(first.Port());
  struct Case {
    std::string addr;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
           {"8080", "listen tcp: address 8080: missing port in address"},
           {"a:b:1", "listen tcp: address a:b:1: too many colons in address"},
           {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
           {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
           {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"}}) {
    HttpServer server(ioc, {});
    auto status = server.Listen(c.addr);
    ASSERT_FALSE(status.has_value()) << c.addr;
    EXPECT_EQ(status.error().message(), c.error);
  }
  HttpServer any(ioc, {});
  EXPECT_TRUE(any.Listen(":0").has_value());
  EXPECT_NE(any.Port(), 0);
}

}  // namespace
}  // namespace kivo::api

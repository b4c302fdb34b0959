/*
 * Drives the HTTP server over real loopback sockets and checks what comes back on the wire, from
 * status lines and headers down to the moment a connection closes. The fixtures fill a Router in
 * build() and then start a LoopbackServer whose callback asks that router for a route, in
 * GuardTest and FrontDoor through the session guard. The test body talks through a blocking
 * HttpClient while handlers run on the server's side, so the two signal each other through
 * atomics: a handler raises a counter or flag, the test waits for it, and release_ lets a held
 * handler finish. The Listen test uses no client and checks only binding and its error texts.
 */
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
  // The timer runs on the coroutine's own executor, so a waiting handler suspends and leaves the
  // server free to serve other connections and to notice a disconnect.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // At 1 ms or more a step this gives up after roughly ten seconds at the earliest. It returns the
  // same way whether or not done() held, so a caller that cares has to check the condition again.
  for (int i = 0; i < 10000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

using testing::HttpClient;
using Served = testing::LoopbackServer;

// What the test handlers answer: the route that ran.
Handler answer(std::string name) {
  // The captured name lives in the lambda object and not in the coroutine frame, so the stored
  // Handler has to outlive the coroutine it starts.
  return [name](const Request&, std::shared_ptr<base::Context>, HttpResponse& res) -> asio::awaitable<void> {
    httpError(res, http::status::ok, name);
    co_return;
  };
}

// A stream handler is given the connection itself and writes its own response. The text is the
// route's name and the raw target, query included, as in "agent /ws/agent?node=micro", which shows
// both which route ran and that the request arrived unchanged.
StreamHandler streamAnswer(std::string name) {
  return [name](HttpRequest req, beast::tcp_stream stream, beast::flat_buffer) -> asio::awaitable<void> {
    HttpResponse res;
    httpError(res, http::status::ok, name + " " + std::string(req.target()));
    // The stream is destroyed when this coroutine ends, so the response has to tell the client not
    // to reuse the connection.
    res.keep_alive(false);
    // Sets Content-Length from the body. httpError leaves that header out, and here no later step
    // adds it.
    res.prepare_payload();
    // as_tuple turns a failed write into a returned error code, so a client that has already left
    // does not make the handler throw.
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  };
}

// Time for the session store that moves only when a test changes it, so expiry can be tested on
// the exact tick without sleeping.
struct FakeClock {
  Sessions::Clock::time_point now{std::chrono::hours(1000)};
};

// The guard in front of a route table shaped like corrin's, with a logout that counts its calls.
class GuardTest : public ::testing::Test {
 protected:
  // The comma expression runs build() before the callback is handed to the server, so every route
  // is registered before the first connection can arrive. The callback holds its own shared_ptr to
  // the router.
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
    // The trailing slash makes this a prefix route: /api/sandboxes/x lands here, while
    // /api/sandboxes without the slash matches the exact route above.
    router_->Handle("/api/sandboxes/", answer("sandbox by id"));
    router_->Handle("/ws/agent", streamAnswer("agent"));
    router_->Handle("/ws/deployments/", streamAnswer("stream"));
  }

  // Member order matters. sess_ reads clock_, and served_ comes last so that it is built after,
  // and destroyed before, the router, sessions and counter its handlers use.
  FakeClock clock_;
  Sessions sess_;
  std::shared_ptr<Router> router_;
  std::atomic<int> logouts_{0};
  Served served_;
};

// One request and the answer expected for it. An empty cookie sends no Cookie header, and body is
// written without the newline that httpError appends.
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
  // Only this token has to age out, but moving the clock by exactly kSessionLifetime ends every
  // token issued so far. That is why valid is issued again afterwards. It also pins the boundary:
  // a token is already expired when its age equals the lifetime.
  auto expired = sess_.Issue("ann");
  clock_.now += kSessionLifetime;
  valid = sess_.Issue("ann");
  std::string cookie = c.cookie;
  // Tokens exist only at run time, so the table uses placeholders. "a=1; kivo_session=$valid"
  // keeps its first part and gets the fresh token in place of the word.
  for (auto [word, token] : {std::pair{"$valid", valid}, {"$expired", expired}, {"$revoked", revoked}}) {
    if (auto at = cookie.find(word); at != std::string::npos) cookie.replace(at, std::string(word).size(), token);
  }

  HttpClient client(served_.port());
  testing::Headers headers;
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  auto res = client.Send(c.method, c.target, headers);
  EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status));
  // A redirected GET also carries an HTML body, so for 301 the table's last column is compared
  // with Location instead.
  if (c.status == 301) {
    EXPECT_EQ(res[http::field::location], c.body);
  } else {
    EXPECT_EQ(res.body(), std::string(c.body) + "\n");
  }
  // A refusal must come from the guard alone: plain text, no logout handler run, and the valid
  // session still alive afterwards.
  if (c.status == 401) {
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(logouts_, 0);
    EXPECT_TRUE(sess_.Valid(valid));
  }
}

// The guard looks at the decoded path before cleaning. /api/%2e%2e/login decodes to /api/../login,
// which is under /api/, so it needs a session and only then redirects to /login. //api//sandboxes
// is not under /api/ as written, so it is redirected without a session, and the clean address is
// guarded when the client follows. An unknown /api/ path gives 401 without a session and 404 with
// one. With two session cookies the first decides, even when the second holds a valid token.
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

// The bare router without the session guard and with default server options, for checks on HTTP
// behaviour itself. started_, ended_ and release_ let a test act at a known point inside a running
// handler.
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
      // Read again because pollUntil can also return by running out of steps. ended_ must become
      // true only if the context really ended.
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
      // Reports whether the context was cancelled during the wait, so the client can read that
      // from the body.
      httpError(res, http::status::ok, ctx->Err() ? "cancelled" : "live");
    });
    router_->Handle("/api/throw", [](const Request&, std::shared_ptr<base::Context>,
                                     HttpResponse&) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Unreachable, but it is what makes this lambda a coroutine. Without it the exception would
      // leave the plain call that creates the awaitable, not the co_await on it.
      co_return;
    });
  }

  std::shared_ptr<Router> router_;
  std::atomic<bool> started_{false}, ended_{false}, release_{false};
  Served served_;
};

// A redirect's form depends on the method: GET gets an HTML link, HEAD the same type without a
// length, and POST an empty body with neither link nor type. All requests share one connection, so
// a wrongly framed answer would also spoil the next one.
TEST_F(Wire, RedirectAnswersByMethod) {
  HttpClient client(served_.port());
  // Cleaning applies to the path only, so //api//x becomes /api/x and the query is carried over.
  // The ampersand is plain in Location but escaped as &amp; inside the HTML.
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
  // "404 page not found" is 18 characters, and the newline makes 19.
  EXPECT_EQ(notFound[http::field::content_length], "19");
  EXPECT_EQ(notFound["X-Content-Type-Options"], "nosniff");
}

TEST_F(Wire, ClientGoingAwayCancelsContext) {
  HttpClient client(served_.port());
  client.Write("GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closing before the handler has started would not test cancellation of a running request, so
  // the test waits for started_ first.
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  EXPECT_FALSE(ended_);
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return ended_.load(); }));
}

// While a handler runs, the server has to notice a client that leaves without mistaking early
// bytes for that. The second request arrives during the first: the first must still see a live
// context, and the second must be answered in full, body "hi" included.
TEST_F(Wire, PipelinedRequestKeptAndContextLive) {
  HttpClient client(served_.port());
  client.Write("GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  client.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  release_ = true;
  EXPECT_EQ(client.Read().body(), "live\n");
  EXPECT_EQ(client.Read().body(), "POST /api/echo hi\n");
}

// These requests fail before routing. ReadAll returns everything up to the close, so the
// comparison covers the exact bytes: no Date, no Content-Length, and a body that repeats the
// status text. Every case needs a new connection because the server closes the one it refused.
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

// HTTP/1.0 may omit Host and closes by default, and the status line answers in the client's
// version. ReadAll ends when the server closes, so both halves also show that the connection is
// not kept open.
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
  // The body is held back until the interim 100 answer has been read. A server that waited for the
  // body first would leave both sides waiting.
  EXPECT_EQ(client.Read().result(), http::status::continue_);
  client.Write("abc");
  EXPECT_EQ(client.Read().body(), "POST /api/echo abc\n");

  auto head = client.Send("HEAD", "/api/echo");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], "16");  // "HEAD /api/echo \n", not sent
  // Works only if HEAD sent no body. Stray bytes from it would be read as the start of this
  // response.
  EXPECT_EQ(client.Send("GET", "/api/echo").body(), "GET /api/echo \n");
}

TEST_F(Wire, HandlerExceptionClosesOnlyItsConnection) {
  HttpClient client(served_.port());
  client.Write("GET /api/throw HTTP/1.1\r\nHost: x\r\n\r\n");
  // An empty read means the connection closed with no status line at all. The second client then
  // shows that the exception did not stop the server.
  EXPECT_EQ(client.ReadAll(), "");
  HttpClient next(served_.port());
  EXPECT_EQ(next.Send("GET", "/api/echo").result(), http::status::ok);
}

// The front door with time limits short enough for tests: a login and an echo behind the real
// session guard, and a handler that holds its connection until released.
class FrontDoor : public ::testing::Test {
 protected:
  // Every limit not set here keeps its default. 300 ms is short enough to wait out and still
  // longer than the 100 ms gaps the trickling client leaves.
  static HttpServer::Options options() {
    HttpServer::Options o;
    o.headerTimeout = std::chrono::milliseconds(300);
    o.idleTimeout = std::chrono::milliseconds(300);
    o.bodyStallTimeout = std::chrono::milliseconds(300);
    o.minBodyRate = 100;  // bytes per second
    return o;
  }
  FrontDoor()
      : router_(std::make_shared<Router>()),
        served_((build(), withAuth(sess_, [r = router_](const Request& req) { return r->Route(req); })),
                options()),
        cookie_("kivo_session=" + sess_.Issue("ann")) {}

  void build() {
    // These handlers answer with the body's size, not its bytes, so a 1 MiB upload can be checked
    // with a short string. calls_ shows whether a handler ran at all.
    auto sized = [this](std::string name) -> Handler {
      return [this, name](const Request& req, std::shared_ptr<base::Context>,
                          HttpResponse& res) -> asio::awaitable<void> {
        ++calls_;
        httpError(res, http::status::ok, name + " " + std::to_string(req.body().size()));
        co_return;
      };
    };
    router_->Handle("/api/login", sized("login"));
    router_->Handle("/api/echo", sized("echo"));
    router_->Handle("/api/hold", [this](const Request&, std::shared_ptr<base::Context>,
                                        HttpResponse& res) -> asio::awaitable<void> {
      // Counts handlers now waiting, which tells the test that those connections are past their
      // headers.
      ++held_;
      co_await pollUntil([this] { return release_.load(); });
      httpError(res, http::status::ok, "held");
    });
  }

  Sessions sess_;
  std::shared_ptr<Router> router_;
  Served served_;
  std::string cookie_;
  std::atomic<int> calls_{0}, held_{0};
  std::atomic<bool> release_{false};
};

// The guard and the route's limit are decided on the header: a refused or oversize request is
// answered at once (these send no body at all, so a server that waited for it would time out
// instead) and its handler never runs.
TEST_F(FrontDoor, HeaderDecidesBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    std::string head;  // request line and headers
    std::size_t body;  // bytes sent after the header
    std::string want;  // status line's code and body
    int calls;
  };
  // Leaves out the blank line that ends the header, so that extra can add lines. The loop below
  // appends it just before the body.
  auto post = [](const std::string& path, std::uint64_t length, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra;
  };
  std::string cookie = "Cookie: " + cookie_ + "\r\n";
  // Both limits are inclusive: login accepts 65536 bytes and refuses 65537, and the other routes
  // accept 1048576 and refuse one more. The 100 MiB cases show the order of decisions, since a
  // missing session gives 401 and a missing route 404 where the size alone would give 413. In "404
  // 404 page not found" the first number is the status code.
  const std::vector<Case> cases = {
      {"login at its limit", post("/api/login", 64 << 10, ""), 64 << 10, "200 login 65536", 1},
      {"login above its limit", post("/api/login", (64 << 10) + 1, ""), 0, "413 request body too large", 0},
      {"other route at 1 MiB", post("/api/echo", 1 << 20, cookie), 1 << 20, "200 echo 1048576", 1},
      {"other route above 1 MiB", post("/api/echo", (1 << 20) + 1, cookie), 0, "413 request body too large", 0},
      {"no session, 100 MiB declared", post("/api/echo", 100ull << 20, ""), 0, "401 unauthorized", 0},
      {"no route, 100 MiB declared", post("/nowhere", 100ull << 20, ""), 0, "404 404 page not found", 0},
      {"expect-continue above the limit", post("/api/login", 1 << 20, "Expect: 100-continue\r\n"), 0,
       "413 request body too large", 0},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    HttpClient client(served_.port());
    client.Write(c.head + "\r\n" + std::string(c.body, 'x'));
    auto res = client.Read();
    EXPECT_EQ(std::to_string(res.result_int()) + " " + res.body(), c.want + "\n") << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
    if (res.result_int() != 200) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(client.ReadAll(), "") << c.name << ": the connection closes after a body left unread";
    }
  }
  // A chunked body is held to the limit as it arrives.
  HttpClient chunked(served_.port());
  chunked.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + cookie + "\r\n");
  // The size line is hexadecimal: 80000 is 524288 bytes. Two chunks make exactly 1048576, which is
  // still allowed, so it takes the third to cross the limit.
  std::string chunk = "80000\r\n" + std::string(0x80000, 'y') + "\r\n";  // 512 KiB each
  // The server may answer and close while chunks are still being sent, so a failed write ends the
  // loop and is not an error.
  for (int i = 0; i < 3 && chunked.TryWrite(chunk); ++i) {
  }
  auto res = chunked.Read();
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "request body too large\n");
}

// Each is closed without an answer within a bound well under a second or two here.
TEST_F(FrontDoor, SlowHeadersBodiesAndIdleConnectionsAreClosed) {
  // ReadAll returns once the server closes, so the time around it is how long the server kept the
  // connection.
  auto closedWithin = [](HttpClient& client, std::string* text = nullptr) {
    auto start = std::chrono::steady_clock::now();
    std::string got = client.ReadAll();
    if (text) *text = got;
    return std::chrono::steady_clock::now() - start;
  };
  const auto bound = std::chrono::seconds(3);

  HttpClient silent(served_.port());  // never sends a byte: closed without an answer
  std::string text;
  EXPECT_LT(closedWithin(silent, &text), bound);
  EXPECT_EQ(text, "");

  HttpClient partial(served_.port());
  partial.Write("GET /api/login HTTP/1.1\r\nHo");
  EXPECT_LT(closedWithin(partial, &text), bound);
  EXPECT_EQ(text, "");

  HttpClient idle(served_.port());  // kept alive after an answer, then idle
  EXPECT_EQ(idle.Send("POST", "/api/login", {}, "{}").result_int(), 200u);
  EXPECT_LT(closedWithin(idle, &text), bound);
  EXPECT_EQ(text, "");

  HttpClient stalled(served_.port());  // half a body, then nothing
  stalled.Write("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf.");
  EXPECT_LT(closedWithin(stalled, &text), bound);
  EXPECT_EQ(text, "");

  // A byte every 100 ms never stalls 300 ms, but 100 bytes at 100 B/s are due after 1 s: at
  // 10 B/s the body falls behind and is cut off.
  HttpClient trickle(served_.port());
  trickle.Write("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (sent < 100 && trickle.TryWrite("x")) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ends the loop if the server does not cut the connection. About 50 bytes would have gone out
    // by then, so the check for fewer than 30 fails and the test does not hang.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) break;
  }
  EXPECT_LT(sent, 30);
  EXPECT_EQ(trickle.ReadAll(), "");
  EXPECT_EQ(calls_, 1);  // only the idle connection's login ran
}

TEST_F(FrontDoor, AtTheCapTheLongestHeaderWaitMakesRoom) {
  HttpServer::Options capped;
  capped.maxConnections = 3;
  // Hides the fixture's server with one that has the small cap and default time limits, so the
  // idle connections below are not closed by the 300 ms limits. It shares router_ and sess_, so
  // cookie_ and release_ work here too.
  Served served_(withAuth(sess_, [r = router_](const Request& req) { return r->Route(req); }), capped);
  ASSERT_EQ(served_.server().maxConnections(), 3u);
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpClient>(served_.port()));
    // Waiting after each connect fixes the order of arrival, which makes idle[0] the one that has
    // waited longest.
    ASSERT_TRUE(WaitFor([&] { return served_.server().openConnections() == idle.size(); }));
  }
  // A fourth gets in and is answered; the oldest idle one was closed for it.
  HttpClient late(served_.port());
  EXPECT_EQ(late.Send("POST", "/api/login", {}, "{}").result_int(), 200u);
  EXPECT_EQ(idle[0]->ReadAll(), "");
  late.Close();
  idle.clear();
  ASSERT_TRUE(WaitFor([&] { return served_.server().openConnections() == 0; }));

  // With every connection past its header, a new one is turned away, and accepting goes on.
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<HttpClient>(served_.port()));
    busy.back()->Write("GET /api/hold HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n\r\n");
  }
  // All three must be inside the handler before the next connect. One still sending its header
  // could be closed to make room, and the newcomer would then get in.
  ASSERT_TRUE(WaitFor([&] { return held_ == 3; }));
  HttpClient refused(served_.port());
  EXPECT_EQ(refused.ReadAll(), "");
  release_ = true;
  for (auto& b : busy) EXPECT_EQ(b->Read().body(), "held\n");
  busy.clear();
  ASSERT_TRUE(WaitFor([&] { return served_.server().openConnections() == 0; }));
  HttpClient after(served_.port());
  EXPECT_EQ(after.Send("POST", "/api/login", {}, "{}").result_int(), 200u);
}

// Nothing runs the io_context, because Listen reports its result directly. first keeps its port
// for the whole test, which is what makes the first case fail with the address in use.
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
  // Port() gives the port the system picked, not the 0 that was asked for.
  EXPECT_NE(any.Port(), 0);
}

}  // namespace
}  // namespace kivo::api

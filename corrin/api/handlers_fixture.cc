/*
 * Runs the API server inside the test process on a loopback port, with fake agents that connect to
 * it over WebSocket. The HandlerTest constructor wires store, event writer, server and routes
 * together and then starts two threads on one io_context; the destructor takes this down in a
 * fixed order. Do and SendAndLeave go through a socket, while Invoke calls the routed handler
 * directly. Login stores the cookie that these three send afterwards. A FakeAgent has its own
 * io_context and thread, records the commands it receives and lets a Script decide the replies.
 */
#include "corrin/api/handlers_fixture.h"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include "base/bounded_queue.h"
#include "base/ids.h"
#include "base/json.h"
#include "corrin/ws/endpoints.h"

namespace kivo::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes co_await return the error code as the first tuple element instead of throwing, so the
// loops below can end with a plain break.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string ReplyOK(const protocol::Command& command, const boost::json::value& data) {
  return protocol::EncodeReply(command.id, true, "", data);
}

std::string ReplyFail(const protocol::Command& command, const std::string& error) {
  return protocol::EncodeReply(command.id, false, error, nullptr);
}

// The command is still recorded, but nothing is queued in reply, so the server's side is left
// waiting.
Script Silent() {
  return [](const protocol::Command&) { return std::nullopt; };
}

// One connection's state. Both loops run on the strand of ws; replies and frames from Send meet in
// out, which writeLoop alone empties, because a Beast stream allows only one outstanding write.
struct FakeAgent::Impl {
  Impl(Script s) : script(std::move(s)), ws(asio::make_strand(io)), out(io.get_executor(), 1024) {}

  // Reads commands until the connection ends; each is recorded, then answered by the script.
  asio::awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next command would be decoded
      // together with the previous one.
      buffer.consume(buffer.size());
      auto command = protocol::DecodeCommand(text);
      // A frame that does not decode is neither recorded nor answered, and reading goes on.
      if (!command) continue;
      {
        // The lock ends before the script runs: the mutex is not recursive, so a script that calls
        // Commands() would otherwise deadlock.
        std::lock_guard lock(mu);
        commands.push_back(*command);
        frames.push_back(text);
      }
      if (auto reply = script(*command)) out.TryPush(std::move(*reply));
    }
    // Ends writeLoop's wait for frames; with both loops finished, io.run() has no work left and
    // the thread can be joined.
    out.Close();
  }

  asio::awaitable<void> writeLoop() {
    while (auto frame = co_await out.Pop()) {
      // The buffer only refers to the string, which stays alive in this coroutine until the write
      // completes.
      auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), kNoThrow);
      if (ec) break;
    }
  }

  Script script;
  // Declared before ws and out, which are built from it and must be destroyed before it.
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws;
  base::BoundedQueue<std::string> out;
  std::thread thread;
  // The same lock covers frames, so both vectors grow together and equal indexes mean the same
  // command.
  mutable std::mutex mu;  // guards commands
  std::vector<protocol::Command> commands;
  std::vector<std::string> frames;  // the same commands as received
};

FakeAgent::FakeAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Connects and shakes hands synchronously on the caller's thread. A failure returns null before
// any coroutine or thread exists, so the Impl can simply be dropped.
std::unique_ptr<FakeAgent> FakeAgent::Dial(unsigned short port, const std::string& node, Script script) {
  auto impl = std::make_unique<Impl>(std::move(script));
  boost::system::error_code ec;
  auto& layer = beast::get_lowest_layer(impl->ws);
  layer.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  // Must be set before the handshake, since the decorator edits the upgrade request that the
  // handshake sends.
  impl->ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
    req.set(bhttp::field::authorization, std::string("Bearer ") + kAgentToken);
  }));
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/agent?node=" + node, ec);
  if (ec) return nullptr;
  impl->ws.text(true);
  // The Impl stays at this address when its owner is moved below, and the destructor joins the
  // thread before freeing it, so the loops may hold the raw pointer.
  Impl* raw = impl.get();
  asio::co_spawn(raw->ws.get_executor(), raw->readLoop(), asio::detached);
  asio::co_spawn(raw->ws.get_executor(), raw->writeLoop(), asio::detached);
  // Started only after both loops are spawned, because run() returns at once when there is no
  // work.
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<FakeAgent>(new FakeAgent(std::move(impl)));
}

FakeAgent::~FakeAgent() {
  Impl* raw = impl_.get();
  // The stream may only be touched on its strand, so the closing is posted. It makes a pending
  // read fail, which ends readLoop. If the loops have already ended, run() has returned, the task
  // is not executed and the join finishes at once.
  asio::post(raw->ws.get_executor(), [raw] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(raw->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(raw->ws).socket().close(ignored);
    raw->out.Close();
  });
  raw->thread.join();
}

// Uses the queue of the script's replies, so a frame sent by a test cannot overlap one of their
// writes.
void FakeAgent::Send(std::string frame) { impl_->out.TryPush(std::move(frame)); }

// Returns a copy taken under the lock, so the caller can walk it while readLoop keeps appending.
std::vector<protocol::Command> FakeAgent::Commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}

std::vector<std::string> FakeAgent::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<protocol::Command> FakeAgent::Commands(const std::string& op) const {
  std::vector<protocol::Command> out;
  // The loop runs over the copy that Commands() returned, so moving elements out of it leaves the
  // recorded ones intact.
  for (auto& command : Commands()) {
    if (command.op == op) out.push_back(std::move(command));
  }
  return out;
}

::testing::AssertionResult FakeAgent::WaitCommands(std::size_t n) const {
  return kivo::testing::WaitFor([&] { return Commands().size() >= n; }, kWaitLimit);
}

// Fatal gtest assertions cannot be used in a constructor, so failures here are added by hand and
// followed by a return. work_ keeps the io_context running while it has nothing to do.
HandlerTest::HandlerTest(Limits limits) : work_(io_.get_executor()) {
  // Time is a counter raised at each reading, so a later write gets a strictly greater timestamp.
  auto opened = store::Store::Open(dir_.Join("data"), store::Store::Options{.now = [this] { return ++clock_; }});
  if (!opened) {
    ADD_FAILURE() << "store: " << opened.error().message();
    return;
  }
  st_ = std::move(*opened);
  // The agent endpoint below is given this writer, whose callback appends stored batches to
  // events_, the source handed to the deployment endpoint.
  writer_ = std::make_unique<store::EventWriter>(
      *st_, [this](std::span<const store::StoredEvent> batch) { events_.Append(batch); });
  server_ = std::make_unique<Server>(*st_, hub_);
  server_->SetCallLimits(Server::CallLimits{.probe = limits.probe,
                                            .query = limits.query,
                                            .pushReply = limits.pushReply});
  root_ = server_->Routes({ws::AgentEndpoint(hub_, *writer_, ws::AgentAuth{.token = kAgentToken}),
                           ws::DeploymentEndpoint(events_, *st_)});
  http_ = std::make_unique<HttpServer>(io_, root_);
  // Port 0 lets the system pick a free port, which the clients then ask for with Port().
  if (auto status = http_->Listen("127.0.0.1:0"); !status) {
    ADD_FAILURE() << "listen: " << status.error().message();
    return;
  }
  asio::co_spawn(io_, http_->Serve(), asio::detached);
  // The threads start last, when everything that the handlers use is built. With two of them,
  // separate handlers can run in parallel.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Agents go first, while the io threads still run, because Disconnect waits for the server to
// notice the loss. stop() then makes run() return even with operations such as Serve still
// pending, and the threads must be joined before they are destroyed.
HandlerTest::~HandlerTest() {
  while (!agents_.empty()) Disconnect(agents_.begin()->first);
  jammed_.clear();
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

// Sends one blocking request on a fresh connection. Without a cookie argument the session cookie
// goes along if there is one; an empty string sends no cookie, and other text is sent as given.
Response HandlerTest::Do(const std::string& method, const std::string& target,
                         const std::string& body, std::optional<std::string> cookie) {
  Response out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(kWaitLimit + std::chrono::seconds(10));
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), http_->Port()), ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return out;
  }
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  // Beast maps a method name it does not know to unknown, so the literal text has to be set for it
  // to reach the server.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.set(bhttp::field::host, "127.0.0.1");
  std::string sent = cookie.value_or(cookie_.empty() ? "" : std::string(kSessionCookie) + "=" + cookie_);
  if (!sent.empty()) req.set(bhttp::field::cookie, sent);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  bhttp::write(stream.socket(), req, ec);
  if (ec) {
    ADD_FAILURE() << "write: " << ec.message();
    return out;
  }
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream.socket(), buffer, res, ec);
  if (ec) {
    ADD_FAILURE() << method << " " << target << ": read: " << ec.message();
    return out;
  }
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.contentType = std::string(res[bhttp::field::content_type]);
  auto [first, last] = res.equal_range(bhttp::field::set_cookie);
  // Set-Cookie may occur several times, and an index lookup would give only one of them.
  for (auto it = first; it != last; ++it) out.setCookies.emplace_back(it->value());
  return out;
}

// Runs the handler without a connection, so the test can supply the context itself. The request
// still goes through ParseRequest and the routes, with a made-up peer address.
Response HandlerTest::Invoke(const std::string& method, const std::string& target,
                             const std::string& body, std::shared_ptr<base::Context> ctx) {
  bhttp::request<bhttp::string_body> message(bhttp::string_to_verb(method), target, 11);
  message.set(bhttp::field::host, "127.0.0.1");
  if (!cookie_.empty()) message.set(bhttp::field::cookie, std::string(kSessionCookie) + "=" + cookie_);
  message.body() = body;
  message.prepare_payload();
  auto req = ParseRequest(std::move(message), "127.0.0.1:1");
  if (!req) {
    ADD_FAILURE() << "parse: " << req.error().message();
    return {};
  }
  Dispatch dispatch = root_(*req);
  // A route that dispatches to something other than a plain handler, such as a WebSocket endpoint,
  // cannot be run this way and fails the test.
  auto* handler = std::get_if<const Handler*>(&dispatch);
  if (handler == nullptr) {
    ADD_FAILURE() << method << " " << target << " has no ordinary handler";
    return {};
  }
  HttpResponse res;
  // The coroutine runs on the fixture's threads while the test thread waits on the future; the
  // strand keeps its steps from overlapping.
  auto done = asio::co_spawn(asio::make_strand(io_), (**handler)(*req, std::move(ctx), res),
                             asio::use_future);
  // The handler refers to req and res, so it must finish before they go; its own limits bound it.
  EXPECT_EQ(done.wait_for(kWaitLimit * 2), std::future_status::ready);
  // Blocks until the handler ends even if the wait above ran out, and rethrows an exception that
  // escaped it.
  done.get();
  Response out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.contentType = std::string(res[bhttp::field::content_type]);
  return out;
}

// Closes the connection right after the request is written, without reading a reply, so the server
// has to deal with a client that has gone.
void HandlerTest::SendAndLeave(const std::string& method, const std::string& target,
                               const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), http_->Port()), ec);
  ASSERT_FALSE(ec) << ec.message();
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  if (!cookie_.empty()) req.set(bhttp::field::cookie, std::string(kSessionCookie) + "=" + cookie_);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req, ec);
  ASSERT_FALSE(ec) << ec.message();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

FakeAgent& HandlerTest::Connect(const std::string& node, Script script) {
  auto agent = FakeAgent::Dial(http_->Port(), node, std::move(script));
  // gtest reports an exception from a test body as that test's failure.
  if (!agent) throw std::runtime_error("dial /ws/agent as " + node + " failed");
  // A finished handshake on this side does not yet mean that the server has registered the agent,
  // so wait until it reports the node as connected.
  EXPECT_TRUE(kivo::testing::WaitFor([&] { return server_->agents().Connected(node); }, kWaitLimit));
  // The returned reference holds until the node is disconnected or connected again, as either
  // destroys this agent.
  auto& slot = agents_[node];
  slot = std::move(agent);
  return *slot;
}

void HandlerTest::Disconnect(const std::string& nodeRef) {
  const std::string node = nodeRef;  // nodeRef may be the key erased here
  // Destroys the agent, which closes its socket and joins its thread; the server learns of it
  // later, hence the wait.
  agents_.erase(node);
  EXPECT_TRUE(kivo::testing::WaitFor([&] { return !server_->agents().Connected(node); }, kWaitLimit));
}

// Confirms probes and leaves other operations unanswered.
Script AcceptProbes() {
  return [](const protocol::Command& c) -> std::optional<std::string> {
    if (c.op != "probe") return std::nullopt;
    boost::json::object data;
    data["ok"] = true;
    return ReplyOK(c, data);
  };
}

store::SandboxService Service(std::string repo, std::string envId, int hostPort, std::string branch) {
  store::SandboxService service;
  service.repo = std::move(repo);
  service.envId = std::move(envId);
  service.hostPort = hostPort;
  service.branch = std::move(branch);
  return service;
}

// at() throws for a node that was not connected, where operator[] would insert a null agent.
FakeAgent& HandlerTest::Agent(const std::string& node) { return *agents_.at(node); }

void HandlerTest::Login() {
  // A gateway that the test connected earlier is kept along with its script, so a test can choose
  // how the gateway answers during login.
  if (!agents_.contains("gateway")) Connect("gateway", AcceptProbes());
  auto res = Do("POST", "/api/login", R"({"username":"ana","password":"pw"})", "");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.setCookies.size(), 1u);
  const std::string& line = res.setCookies[0];
  auto start = line.find('=') + 1;
  // Takes the text between the first = and the first ;. For "name=abc; Path=/" start is 5 and the
  // semicolon is at 8, giving 3 characters, "abc". Without a semicolon the length is huge and
  // substr stops at the end.
  cookie_ = line.substr(start, line.find(';') - start);
}

store::Sandbox HandlerTest::MakeSandbox(const std::string& name,
                                        std::vector<store::SandboxService> services) {
  store::Sandbox sandbox;
  sandbox.id = base::newID();
  sandbox.name = name;
  if (!services.empty()) sandbox.services = std::move(services);
  EXPECT_TRUE(st_->CreateSandbox(sandbox));
  return sandbox;
}

// Writes straight to the store, so unlike a POST it passes no handler checks and leaves no audit
// entry.
std::string HandlerTest::MakeEnvironment(const std::string& name,
                                         std::map<std::string, std::string> values) {
  store::Environment env;
  env.id = base::newID();
  env.name = name;
  env.values = std::move(values);
  EXPECT_TRUE(st_->CreateEnvironment(env));
  return env.id;
}

// Fills a queue that nobody empties until it refuses a push, then registers it for the node: the
// hub knows the agent, but no further command fits. jammed_ holds the registration until the
// fixture is torn down.
void HandlerTest::JamAgent(const std::string& node) {
  auto queue = std::make_shared<ws::SendQueue>(io_.get_executor(), ws::kSendQueueCapacity);
  while (queue->TryPush("{}")) {
  }
  jammed_.push_back(hub_.Register(node, std::move(queue), {}));
}

std::string CaseName(const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; }

void HandlerTest::ExpectAnswer(const RequestCase& c) {
  Response res = Do(c.method, c.target, c.body);
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.body, c.response);
}

void HandlerTest::ExpectAnswers(const std::vector<Exchange>& exchanges, const std::string& response) {
  for (const auto& exchange : exchanges) {
    // Names the exchange in failure messages, which would otherwise look alike for the whole list.
    SCOPED_TRACE(exchange.method + " " + exchange.target);
    Response res = Do(exchange.method, exchange.target, exchange.body);
    EXPECT_EQ(res.status, exchange.status);
    EXPECT_EQ(res.body, response);
  }
}

// A body that does not parse becomes null, so a following at() or as_object() throws and gtest
// reports it as a failure of that test.
boost::json::value JSONBody(const Response& res) {
  auto value = base::json::ParseOne(res.body);
  return value ? *value : boost::json::value(nullptr);
}

}  // namespace kivo::api::testing

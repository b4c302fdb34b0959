// Request bodies of the API's handlers, through the real session guard and route table of one
// corrin Server over a real store in a temporary directory. Both agents are connected through
// send queues this target answers itself, so handlers that call an agent go on to read a reply
// frame drawn from the input as well. Every JSON answer must be valid JSON.
//
// Input: a route selector byte, the body (a length-prefixed piece), then the agents' reply frame.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "base/context.h"
#include "base/json.h"
#include "corrin/api/router.h"
#include "corrin/api/server.h"
#include "corrin/api/sessions.h"
#include "corrin/store/store.h"
#include "corrin/ws/agent_link.h"
#include "fuzz/fuzz_util.h"
#include "protocol/protocol.h"

using namespace kivo;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

struct Route {
  const char* method;
  const char* target;
};
// Every handler that reads a body, and the by-id paths on records that exist.
constexpr Route kRoutes[] = {
    {"POST", "/api/login"},
    {"POST", "/api/deployments/new"},
    {"POST", "/api/deployments/stop"},
    {"POST", "/api/environments"},
    {"PUT", "/api/environments/env-1"},
    {"POST", "/api/sandboxes"},
    {"PUT", "/api/sandboxes/sb-1"},
    {"POST", "/api/sandboxes/clone"},
    {"POST", "/api/sandboxes/sb-1/deploy/svc-a"},
    {"POST", "/api/sandboxes/sb-1/deploy/api-gateway"},
    {"POST", "/api/templates"},
    {"PUT", "/api/templates/tpl-1"},
    {"POST", "/api/routes/push"},
    {"GET", "/api/repos"},
    {"GET", "/api/repos/branches?repo=svc-a&node=micro"},
    {"GET", "/api/routes"},
};

struct Corrin {
  std::string dir;
  std::unique_ptr<store::Store> st;
  ws::AgentLink hub;
  std::unique_ptr<api::Server> server;
  api::RootHandler root;
  std::string cookie;
  asio::io_context io;
  std::shared_ptr<ws::SendQueue> gateway, micro;
  ws::AgentLink::Registration gatewayFiled, microFiled;

  Corrin() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-fuzz-api-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = store::Store::Open(dir + "/data");
    if (!opened) std::abort();
    st = std::move(*opened);
    server = std::make_unique<api::Server>(*st, hub);
    // Short limits: a call whose reply never comes must not slow the run down.
    server->SetCallLimits(api::Server::CallLimits{.probe = std::chrono::milliseconds(20),
                                                  .query = std::chrono::milliseconds(20),
                                                  .push = std::chrono::milliseconds(20),
                                                  .pushReply = std::chrono::milliseconds(20)});
    // No WebSocket endpoints: the fuzzer's agents are the send queues filed by connect().
    root = server->Routes({});
    cookie = std::string(api::kSessionCookie) + "=" + server->sessions().Issue("fuzzer");
    connect();

    store::Environment env{.id = "env-1", .name = "base", .values = std::map<std::string, std::string>{{"A", "1"}}};
    store::Sandbox sandbox{.id = "sb-1", .name = "one",
                           .services = std::vector<store::SandboxService>{{.repo = "svc-a", .envId = "env-1"}}};
    store::Template tmpl{.id = "tpl-1", .name = "t",
                         .services = std::vector<store::TemplateService>{{.repo = "svc-a"}}};
    if (!st->CreateEnvironment(env) || !st->CreateSandbox(sandbox) || !st->CreateTemplate(tmpl)) {
      std::abort();
    }
  }
  ~Corrin() {
    (void)st->Close();
    std::filesystem::remove_all(dir);
  }

  void connect() {
    gateway = std::make_shared<ws::SendQueue>(ws::kSendQueueCapacity);
    micro = std::make_shared<ws::SendQueue>(ws::kSendQueueCapacity);
    // A new filing replaces the old one of the node.
    gatewayFiled = hub.Register("gateway", gateway, {});
    microFiled = hub.Register("micro", micro, {});
  }

  // Answers each queued command with the input's reply frame (its id and op made to fit), the way
  // the agent endpoint hands replies over; a frame that is no reply drops the connection instead.
  bool answer(const std::string& replyText) {
    bool any = false;
    for (auto* queue : {&gateway, &micro}) {
      while (auto frame = (*queue)->TryPop()) {
        any = true;
        auto command = protocol::DecodeCommand(*frame);
        fuzz::Check(command.has_value(), "corrin's command frames decode");
        std::string text = replyText;
        if (auto parsed = base::json::ParseOne(replyText); parsed && parsed->is_object()) {
          boost::json::object reply = parsed->get_object();
          reply["id"] = command->id;
          reply["op"] = "reply";
          text = base::json::Encode(reply);
        }
        base::Result<protocol::Reply> reply = base::Fail("not a frame");
        if (auto decoded = protocol::DecodeAgentFrame(text)) reply = protocol::ReplyFromFrame(*decoded);
        if (!reply || reply->op != "reply") {
          (queue == &gateway ? gatewayFiled : microFiled) = {};
          connect();
          return true;
        }
        std::string id = reply->id;
        hub.DeliverAgentReply(id, ws::AgentReply{text, std::move(*reply)});
      }
    }
    return any;
  }
};

Corrin& corrin() {
  static Corrin c;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Route& route = kRoutes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRoutes) - 1)];
  std::string body = in.ConsumeRandomLengthString(4096);
  std::string replyText = in.ConsumeRemainingBytesAsString();

  Corrin& c = corrin();
  bhttp::request<bhttp::string_body> message(bhttp::string_to_verb(route.method), route.target, 11);
  message.set(bhttp::field::host, "127.0.0.1");
  message.set(bhttp::field::cookie, c.cookie);
  message.body() = body;
  message.prepare_payload();
  auto req = api::ParseRequest(std::move(message), "127.0.0.1:1");
  fuzz::Check(req.has_value(), "the fixed targets parse");
  api::Dispatch dispatch = c.root(*req);
  auto* handler = std::get_if<const api::Handler*>(&dispatch);
  fuzz::Check(handler != nullptr, "every fixed target has a handler");

  api::HttpResponse res;
  bool done = false;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  asio::co_spawn(c.io, (**handler)(*req, ctx, res), [&done](std::exception_ptr e) {
    fuzz::Check(e == nullptr, "handlers do not throw");
    done = true;
  });
  // The handler and the agents' side take turns on this thread; a call left unanswered ends at
  // its limit.
  while (!done) {
    c.io.restart();
    c.io.poll();
    if (done) break;
    if (!c.answer(replyText)) c.io.run_one_for(std::chrono::milliseconds(5));
  }
  ctx->Cancel();
  c.io.restart();
  c.io.poll();
  c.answer(replyText);  // a command sent on the way out is taken off the queue

  int status = static_cast<int>(res.result_int());
  fuzz::Check(status >= 200 && status < 600, "the answer has a status");
  if (res[bhttp::field::content_type].starts_with("application/json")) {
    boost::system::error_code ec;
    boost::json::parse(res.body(), ec);
    fuzz::Check(!ec, "a JSON answer is JSON");
  }
  return 0;
}

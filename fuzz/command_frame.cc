// Command frames as an agent reads them: the agent's own dispatch (with no repositories, so that
// nothing runs git or starts a deployment), gantrel's own route commands over a state without a
// gateway checkout, and the deploy request.
// Whatever an agent answers must be a frame corrin can read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "agentlib/agent/commands.h"
#include "agentlib/agent/deployments.h"
#include "agentlib/agent/outgoing.h"
#include "fuzz/fuzz_util.h"
#include "gantrel/gateway.h"
#include "protocol/protocol.h"

using namespace kivo;

namespace {

void checkReadable(const std::string& frame) {
  auto decoded = protocol::DecodeAgentFrame(frame);
  fuzz::Check(decoded.has_value(), "an agent's frame decodes");
  if (decoded->hasOp) {
    fuzz::Check(protocol::ReplyFromFrame(*decoded).has_value(), "an agent's reply decodes");
  } else {
    fuzz::Check(protocol::EventFromFrame(*decoded).has_value(), "an agent's event decodes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);

  static boost::asio::io_context ioc;
  static agent::Outbox outbox(ioc.get_executor());
  // A stop for an id the table does not know asks the engine for its container: here no engine
  // answers, so the stop fails (and logs) at once.
  static agent::Deployments deployments(
      outbox, *docker::Client::New(docker::Config{"unix:///nonexistent/docker.sock", "", false, ""}));
  static gantrel::GatewaySpecifics specifics(nullptr, {});  // no gateway checkout
  static const agent::RepoTable repos;
  agent::ConnectionId conn = outbox.Attach();
  {
    // The pool joins the commands the frame started, so their replies are in the outbox after.
    agent::CommandWorkers::Pool pool;
    agent::Dispatcher dispatcher(repos, agent::Replies(outbox, conn), deployments, specifics, outbox, pool);
    dispatcher.Dispatch(frame);
  }
  std::vector<agent::Outbox::Frame> sent;
  outbox.Take(conn, sent, std::size_t{1} << 30);
  outbox.Detach(conn);
  for (const auto& f : sent) checkReadable(f.text);

  auto command = protocol::DecodeCommand(frame);
  if (!command) return 0;
  for (const char* key : {"repo", "username", "password"}) (void)agent::lenientString(command->data, key);
  auto req = protocol::DeployRequestFromJSON(command->data);
  if (!req) return 0;
  for (bool withAll : {false, true}) {
    auto back = protocol::DeployRequestFromJSON(boost::json::value(protocol::ToJSON(*req, withAll)));
    fuzz::Check(back.has_value() && *back == *req, "a deploy request keeps its members");
  }
  return 0;
}

// Command frames as an agent reads them: the agent's own dispatch (with no repositories, so that
// nothing runs git or starts a deployment), the gateway's route commands, and the deploy request.
// Whatever an agent answers must be a frame corrin can read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentlib/agent/commands.h"
#include "agentlib/agent/deployments.h"
#include "agentlib/agent/outgoing.h"
#include "fuzz/fuzz_util.h"
#include "gantrel/routes/routes.h"
#include "protocol/protocol.h"

using namespace kivo;

namespace {

// The gateway's extra commands over a state with no gateway checkout.
class RoutesSession final : public agent::Session {
 public:
  std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest&,
                                                  const std::string&) override {
    fuzz::Check(false, "no deployment starts without a known repository");
    return nullptr;
  }
  void HandleCommand(const protocol::Command& command, agent::OutgoingQueue& out) override {
    gantrel::CommandReply answer;
    if (command.op == "list_routes") {
      answer = gantrel::handleListRoutes(*routes_);
    } else if (command.op == "push_routes") {
      answer = gantrel::handlePushRoutes(*routes_, command.data);
    } else {
      return;
    }
    fuzz::Check(!answer.ok && answer.error == "no api-gateway repo configured",
                "route commands without a gateway checkout fail");
    agent::reply(out, command.id, answer.ok, answer.error, answer.data);
  }

 private:
  std::shared_ptr<gantrel::routesState> routes_ = gantrel::newRoutesState({});
};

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

  static agent::OutgoingQueue out(agent::kOutgoingCapacity);
  static agent::Deployments deployments(out);
  static const agent::RepoTable repos;
  {
    agent::Dispatcher dispatcher(repos, out, deployments, std::make_unique<RoutesSession>());
    dispatcher.Dispatch(frame);
  }
  while (auto sent = out.TryPop()) checkReadable(*sent);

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

// gantrel: the agent on the gateway machine. Deploys the PHP API gateway, and keeps the gateway's
// route overrides: one route state for the process, re-applied after every deployment.

#include <memory>
#include <string>
#include <utility>

#include "agentlib/agent/agent.h"
#include "agentlib/deployer/deployer.h"
#include "gantrel/routes/routes.h"

namespace {

using namespace kivo;

class GatewaySpecifics final : public agent::Specifics {
 public:
  // The route state lives as long as the process: overrides outlive connections.
  GatewaySpecifics(std::shared_ptr<docker::Client> docker, const agent::RepoTable& repos)
      : docker_(std::move(docker)), routes_(gantrel::newRoutesState(repos)) {}

  std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                  const std::string& repoPath) override {
    // The overrides are those stored for the sandbox when the deploy command arrives; a push
    // while the deployment runs does not change what its restore applies.
    auto hook = gantrel::afterStartHook(routes_, repoPath, req.branch,
                                        routes_->overridesFor(req.sandboxId));
    return deployer::NewPHP(docker_, req.deploymentId, req.repository, repoPath, req.branch,
                            req.hostPort, req.env, req.username, req.password, std::move(hook));
  }

  bool Serves(const std::string& op) const override {
    return op == "list_routes" || op == "push_routes";
  }

  // Several may run at once: the route state guards itself, and pushes and restores serialise on
  // the configuration lock.
  void HandleCommand(std::stop_token, const protocol::Command& command,
                     const agent::Replies& out) override {
    gantrel::CommandReply answer = command.op == "list_routes"
                                       ? gantrel::handleListRoutes(*routes_)
                                       : gantrel::handlePushRoutes(*routes_, command.data);
    out.Reply(command.id, answer.ok, answer.error, answer.data);
  }

 private:
  std::shared_ptr<docker::Client> docker_;
  std::shared_ptr<gantrel::routesState> routes_;
};

}  // namespace

int main(int argc, char** argv) {
  agent::Program program;
  program.defaults.program = "gantrel";
  program.defaults.nodeID = "gateway";
  program.defaults.repos = {{"api-gateway", "/var/www/html/halden-reef"}};
  program.newSpecifics = [](std::shared_ptr<docker::Client> docker, const agent::RepoTable& repos) {
    return std::make_unique<GatewaySpecifics>(std::move(docker), repos);
  };
  return agent::Main(program, argc, argv);
}

/*
 * Builds the gateway's deployments and answers its route commands over one shared route state.
 * NewDeployer reads the sandbox's overrides from that state, wraps them with the checkout path and
 * branch in a hook, and hands the hook to NewPHP, which puts it into the deployer's spec.
 * HandleCommand works on the same state, so a push reaches the deployments created after it.
 */
#include "gantrel/gateway.h"

namespace kivo::gantrel {

std::unique_ptr<deployer::Deployer> NewPHP(std::shared_ptr<docker::Client> cli,
                                           const protocol::DeployRequest& req, std::string repoPath,
                                           deployer::AfterStartHook afterStart) {
  deployer::Spec spec;
  spec.imageTag = "php:8.3-apache";
  // Mount point, working directory and document root share one path and have to change together.
  spec.bindMount = kGatewayRoot;
  spec.workdir = kGatewayRoot;
  spec.cmd = {"apache2-foreground"};
  spec.exposedPorts = deployer::portSet({"80/tcp"});
  spec.extraEnv = {std::string("APACHE_DOCUMENT_ROOT=") + kGatewayRoot};
  // The route restore leaves the configuration changed in the checkout: the next deployment
  // starts from what git has.
  spec.preGitReset = true;
  spec.afterStart = std::move(afterStart);
  return std::make_unique<deployer::Deployer>(deployer::Kind::kPHP, std::move(cli), req,
                                              std::move(repoPath), std::move(spec));
}

std::unique_ptr<deployer::Deployer> GatewaySpecifics::NewDeployer(const protocol::DeployRequest& req,
                                                                  const std::string& repoPath) {
  auto hook = afterStartHook(routes_, repoPath, req.branch, routes_->overridesFor(req.sandboxId));
  return NewPHP(docker_, req, repoPath, std::move(hook));
}

bool GatewaySpecifics::Serves(const std::string& op) const {
  return op == "list_routes" || op == "push_routes";
}

void GatewaySpecifics::HandleCommand(std::stop_token, const protocol::Command& command,
                                     const agent::Replies& out) {
  // Every op other than list_routes is handled as a push, so this relies on being called only for
  // ops that Serves accepts; a third op there needs its own branch here.
  CommandReply answer = command.op == "list_routes" ? handleListRoutes(*routes_)
                                                    : handlePushRoutes(*routes_, command.data);
  out.Reply(command.id, answer.ok, answer.error, answer.data);
}

}  // namespace kivo::gantrel

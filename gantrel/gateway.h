#pragma once

// What makes gantrel the gateway agent: the gateway deployment (the PHP API gateway served by
// php:8.3-apache from its checkout, a git reset first, the route restore as its last stage) and
// the route commands, over one route state for the whole process, so overrides outlive
// connections. Used by gantrel's main and by the command-frame fuzz target.

#include <memory>
#include <string>

#include "agentlib/agent/commands.h"
#include "agentlib/deployer/deployer.h"
#include "agentlib/docker/client.h"
#include "gantrel/routes/routes.h"

namespace kivo::gantrel {

// Where the gateway's checkout is mounted in its container, and served from.
inline constexpr const char* kGatewayRoot = "/var/www/html/halden-reef";

// The gateway deployment req asks for, of the checkout at repoPath; afterStart runs as the
// "restore routes" stage (may be empty).
std::unique_ptr<deployer::Deployer> NewPHP(std::shared_ptr<docker::Client> cli,
                                           const protocol::DeployRequest& req, std::string repoPath,
                                           deployer::AfterStartHook afterStart);

class GatewaySpecifics final : public agent::Specifics {
 public:
  GatewaySpecifics(std::shared_ptr<docker::Client> docker, const agent::RepoTable& repos)
      : docker_(std::move(docker)), routes_(newRoutesState(repos)) {}

  // Binds the overrides stored for the request's sandbox now: a push while the deployment runs
  // does not change what its restore applies.
  std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                  const std::string& repoPath) override;
  bool Serves(const std::string& op) const override;
  // Several may run at once: the route state guards itself, and pushes and restores serialise on
  // the configuration lock.
  void HandleCommand(std::stop_token stop, const protocol::Command& command,
                     const agent::Replies& out) override;

 private:
  std::shared_ptr<docker::Client> docker_;
  std::shared_ptr<routesState> routes_;
};

}  // namespace kivo::gantrel

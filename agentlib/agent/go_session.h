#pragma once

// The micro agent's specifics: Go services deployed with NewGo, no hook and no commands beyond
// the shared ones.

#include <memory>
#include <string>

#include "agentlib/agent/commands.h"
#include "agentlib/docker/client.h"

namespace kivo::agent {

class GoSpecifics final : public Specifics {
 public:
  explicit GoSpecifics(std::shared_ptr<docker::Client> docker) : docker_(std::move(docker)) {}

  std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                  const std::string& repoPath) override {
    return deployer::NewGo(docker_, req.deploymentId, req.repository, repoPath, req.branch,
                           req.hostPort, req.env, req.username, req.password);
  }

 private:
  std::shared_ptr<docker::Client> docker_;
};

}  // namespace kivo::agent

#pragma once

// What makes tessik the micro-services agent: a Go service built on the machine into
// "app-<repository>" in its checkout and run from alpine:3.20 with the checkout mounted at /src;
// no hook and no commands beyond the shared ones.

#include <memory>
#include <string>

#include "agentlib/agent/commands.h"
#include "agentlib/deployer/deployer.h"
#include "agentlib/docker/client.h"

namespace kivo::tessik {

// The Go service deployment req asks for, of the checkout at repoPath.
std::unique_ptr<deployer::Deployer> NewGo(std::shared_ptr<docker::Client> cli,
                                          const protocol::DeployRequest& req, std::string repoPath);

class GoSpecifics final : public agent::Specifics {
 public:
  explicit GoSpecifics(std::shared_ptr<docker::Client> docker) : docker_(std::move(docker)) {}
  std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                  const std::string& repoPath) override {
    return NewGo(docker_, req, repoPath);
  }

 private:
  std::shared_ptr<docker::Client> docker_;
};

}  // namespace kivo::tessik

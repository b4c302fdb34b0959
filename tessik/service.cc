#include "tessik/service.h"

namespace kivo::tessik {

std::unique_ptr<deployer::Deployer> NewGo(std::shared_ptr<docker::Client> cli,
                                          const protocol::DeployRequest& req, std::string repoPath) {
  deployer::Spec spec;
  spec.imageTag = "alpine:3.20";
  spec.bindMount = "/src";
  spec.workdir = "/src";
  // The executable buildGo writes into the checkout, which the container sees at /src.
  spec.cmd = {"/src/app-" + req.repository};
  spec.exposedPorts = deployer::portSet({"8080/tcp"});
  return std::make_unique<deployer::Deployer>(deployer::Kind::kGo, std::move(cli), req,
                                              std::move(repoPath), std::move(spec));
}

}  // namespace kivo::tessik

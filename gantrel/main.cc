// gantrel: the agent on the gateway machine. Deploys the PHP API gateway, and keeps the gateway's
// route overrides: one route state for the process, re-applied after every deployment.

#include <memory>
#include <utility>

#include "agentlib/agent/agent.h"
#include "gantrel/gateway.h"

int main(int argc, char** argv) {
  using namespace kivo;
  agent::Program program;
  program.defaults.program = "gantrel";
  program.defaults.nodeID = "gateway";
  program.defaults.repos = {{gantrel::kGatewayRepo, gantrel::kGatewayRoot}};
  program.newSpecifics = [](std::shared_ptr<docker::Client> docker, const agent::RepoTable& repos) {
    return std::make_unique<gantrel::GatewaySpecifics>(std::move(docker), repos);
  };
  return agent::Main(program, argc, argv);
}

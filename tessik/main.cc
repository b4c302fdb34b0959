// tessik: the agent on the micro-services machine. Builds Go services from their checkouts and
// runs each in a container; serves the shared agent commands and nothing more.

#include <memory>
#include <utility>

#include "agentlib/agent/agent.h"
#include "tessik/service.h"

int main(int argc, char** argv) {
  using namespace kivo;
  agent::Program program;
  program.defaults.program = "tessik";
  program.defaults.nodeID = "micro";
  program.defaults.repos = {
      {"account", "/home/user/AppGolang/account"},
      {"payment", "/home/user/AppGolang/payment"},
      {"user", "/home/user/AppGolang/user"},
      {"notification", "/home/user/AppGolang/notification"},
  };
  program.newSpecifics = [](std::shared_ptr<docker::Client> docker, const agent::RepoTable&) {
    return std::make_unique<tessik::GoSpecifics>(std::move(docker));
  };
  return agent::Main(program, argc, argv);
}

#pragma once

// The agent process shared by gantrel and tessik: one dial loop that keeps a WebSocket to corrin
// open (2-second pause after a failed dial, none after a lost connection), one writer that drains
// the process-wide Outbox onto the current connection (keeping frames while there is none), and
// one read loop per connection that hands each command to the Dispatcher. Deployments and the run
// table belong to the process and outlive every connection. The programs differ only by a
// Program.
//
// Agent::Run drives everything on the calling thread; Stop may be called from any thread.
// Destroying the Agent cancels running deployments and waits for them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agentlib/agent/commands.h"
#include "agentlib/agent/config.h"
#include "agentlib/agent/dialer.h"
#include "agentlib/docker/client.h"

namespace kivo::agent {

// Makes the program's Specifics from the process-wide Docker client and repository table; called
// once, before the first dial.
using SpecificsFactory =
    std::function<std::unique_ptr<Specifics>(std::shared_ptr<docker::Client>, const RepoTable&)>;

// What makes an agent program: its defaults and its Specifics.
struct Program {
  ProgramDefaults defaults;
  SpecificsFactory newSpecifics;
};

struct AgentOptions {
  std::string program;  // "gantrel": "gantrel connected as <node>"
  std::string nodeID;
  std::string address;  // the full connection address, node query included
  RepoTable repos;
  std::shared_ptr<docker::Client> docker;
  DialOptions dial;
  std::chrono::milliseconds retryPause = std::chrono::seconds(2);
  Outbox::Limits outbox;
};

class Agent {
 public:
  // Fails when the dialer cannot be made (an unreadable CA file).
  static base::Result<std::unique_ptr<Agent>> New(AgentOptions options, SpecificsFactory newSpecifics);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Dials, serves and re-dials until Stop.
  void Run();
  void Stop();

 private:
  struct Impl;
  explicit Agent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A whole agent program: configuration, the Docker client, the connection address, then Run for
// ever. Start-up failures are fatal log lines (exit status 1); a bad command line exits with 2.
int Main(const Program& program, int argc, char** argv);

}  // namespace kivo::agent

// corrin, the control plane's server. Start-up only: configuration, store, agent link, event log
// and its store writer, server, serve. There is no orderly shutdown: the process ends on a start-up
// failure, a listener failure or a signal.

#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logger.h"
#include "base/strings.h"
#include "corrin/api/http_server.h"
#include "corrin/api/metrics_sources.h"
#include "corrin/api/server.h"
#include "corrin/config/config.h"
#include "corrin/config/cpus.h"
#include "corrin/store/event_writer.h"
#include "corrin/store/store.h"
#include "corrin/ws/agent_link.h"
#include "corrin/ws/endpoints.h"
#include "corrin/ws/event_log.h"

int main(int argc, char** argv) {
  using namespace kivo;
  config::Config cfg = config::Load(argc, argv);

  ws::AgentAuth auth{.token = cfg.AgentToken};
  if (!cfg.AgentTokens.empty()) {
    auto perNode = config::ParseAgentTokens(cfg.AgentTokens);
    if (!perNode) base::Fatal(perNode.error().message());
    auth.perNode = std::move(*perNode);
    if (!cfg.AgentToken.empty()) {
      base::Log("warning: KIVO_AGENT_TOKENS is set, so KIVO_AGENT_TOKEN is ignored");
    }
  }

  auto st = store::Store::Open(cfg.DataDir);
  if (!st) base::Fatal("store: " + st.error().message());

  ws::AgentLink agents;
  ws::EventLog events;
  // Made before the writer, whose observer counts deployments' ends in the server's metrics.
  api::Server server(**st, agents);
  if (auto s = server.SetTrustedProxies(base::Split(cfg.TrustedProxies, ',')); !s) {
    base::Fatal(s.error().message());
  }
  store::EventWriter::Options writerOptions;
  writerOptions.observer = [&metrics = server.metrics()](const protocol::Event& event) {
    if (event.kind == protocol::kKindStatus) metrics.DeploymentState(event.deploymentId, event.state);
  };
  // Events reach the watchers only once stored, from the writer's own thread.
  store::EventWriter writer(
      **st, [&events](std::span<const store::StoredEvent> batch) { events.Append(batch); },
      std::move(writerOptions));
  server.metrics().AddSource(api::AgentSource(agents));
  server.metrics().AddSource(api::EventSource(writer, events));

  // Logged before the listener opens, so it also precedes a listener failure.
  base::Log("corrin listening on " + cfg.Addr + " (data=" + cfg.DataDir + ")");

  // One io_context per CPU the process may use, connections spread over them: a connection's steps
  // stay on its thread, where one shared io_context would wake an idle thread for nearly every step.
  const int threads = config::UsableCpus();
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> spread;
  for (int i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    spread.push_back(contexts.back().get());
  }
  boost::asio::io_context& ioc = *contexts.front();
  api::HttpServer http(ioc, server.Routes({ws::AgentEndpoint(agents, writer, std::move(auth)),
                                           ws::DeploymentEndpoint(events, **st)}));
  http.SpreadConnections(spread);
  if (auto listening = http.Listen(cfg.Addr); !listening) base::Fatal(listening.error().message());
  boost::asio::co_spawn(ioc, http.Serve(), [](std::exception_ptr escaped, base::Status served) {
    if (escaped) base::Fatal("http: serve ended by an exception");
    base::Fatal(served ? "http: serve ended" : served.error().message());
  });

  std::vector<std::jthread> workers;
  for (int i = 1; i < threads; ++i) {
    workers.emplace_back([&worker = *contexts[i]] {
      auto idle = boost::asio::make_work_guard(worker);  // runs until the process ends
      worker.run();
    });
  }
  ioc.run();
  return 1;
}

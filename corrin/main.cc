// corrin, the control plane's server. Start-up only: configuration, store, hub, server, serve.
// There is no orderly shutdown: the process ends on a start-up failure, a listener failure or a
// signal.

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logger.h"
#include "corrin/api/http_server.h"
#include "corrin/api/server.h"
#include "corrin/config/config.h"
#include "corrin/store/store.h"
#include "corrin/ws/hub.h"

int main(int argc, char** argv) {
  using namespace kivo;
  config::Config cfg = config::Load(argc, argv);

  auto st = store::Store::Open(cfg.DataDir);
  if (!st) base::Fatal("store: " + st.error().message());

  ws::Hub hub;
  api::Server server(**st, hub);

  // Logged before the listener opens, so it also precedes a listener failure.
  base::Log("corrin listening on " + cfg.Addr + " (data=" + cfg.DataDir + ")");

  // One io_context per thread, connections spread over them: a connection's steps stay on its
  // thread, where one shared io_context would wake an idle thread for nearly every step.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> spread;
  for (int i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    spread.push_back(contexts.back().get());
  }
  boost::asio::io_context& ioc = *contexts.front();
  api::HttpServer http(ioc, server.Routes(cfg.AgentToken));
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

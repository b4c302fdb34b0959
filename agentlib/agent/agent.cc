#include "agentlib/agent/agent.h"

#include <csignal>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.h"

namespace kivo::agent {

namespace {

namespace asio = boost::asio;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void logEscapedException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::Log(std::string("agent task ended by exception: ") + ex.what());
  } catch (...) {
    base::Log("agent task ended by exception");
  }
}

}  // namespace

struct Agent::Impl {
  AgentOptions options;
  SessionFactory newSession;
  std::unique_ptr<Dialer> dialer;
  asio::io_context ioc;
  // Destroyed before ioc: its channel belongs to ioc's services.
  OutgoingQueue outgoing{ioc.get_executor(), kOutgoingCapacity};
  Deployments deployments{outgoing};
  // Commands block on git and docker, so they run here while the read loop waits for each.
  asio::thread_pool commands{1};
  std::mutex slotMu;  // guards slot
  std::shared_ptr<Connection> slot;

  ~Impl() {
    // A command still running may start a deployment: let it finish before deployments go.
    commands.join();
  }

  template <class Fn>
  asio::awaitable<void> onCommandThread(Fn fn) {
    co_await asio::co_spawn(
        commands, [fn = std::move(fn)]() mutable -> asio::awaitable<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> writer() {
    for (;;) {
      auto frame = co_await outgoing.Pop();
      if (!frame) co_return;
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lock(slotMu);
        conn = slot;
      }
      if (!conn) continue;  // no connection: the frame is lost
      auto written = co_await conn->Write(std::move(*frame));
      if (!written) base::Log("write: " + written.error().message());
    }
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Connection> conn) {
    std::unique_ptr<Dispatcher> dispatcher;
    co_await onCommandThread([&] {
      dispatcher = std::make_unique<Dispatcher>(options.repos, outgoing, deployments,
                                                newSession(options.docker, options.repos));
    });
    for (;;) {
      auto message = co_await conn->Read();
      if (!message) {
        base::Log("read: " + message.error().message());
        {
          std::lock_guard lock(slotMu);
          if (slot == conn) slot.reset();
        }
        conn->Close();
        co_return;
      }
      co_await onCommandThread([&] { dispatcher->Dispatch(*message); });
    }
  }

  asio::awaitable<void> dialLoop() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      base::Log("connecting to " + options.address);
      auto conn = co_await dialer->Dial(options.address);
      if (!conn) {
        base::Log("dial: " + conn.error().message() + "; retrying in 2s");
        asio::steady_timer pause(ex, options.retryPause);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      {
        std::lock_guard lock(slotMu);
        slot = *conn;
      }
      base::Log(options.program + " connected as " + options.nodeID);
      co_await readLoop(*conn);
    }
  }
};

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() { Stop(); }

base::Result<std::unique_ptr<Agent>> Agent::New(AgentOptions options, SessionFactory newSession) {
  auto dialer = Dialer::New(options.dial);
  if (!dialer) return base::Fail(base::Error::Wrap("tls", dialer.error()));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->newSession = std::move(newSession);
  impl->dialer = std::move(*dialer);
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

void Agent::Run() {
  asio::co_spawn(impl_->ioc, impl_->writer(), logEscapedException);
  asio::co_spawn(impl_->ioc, impl_->dialLoop(), logEscapedException);
  impl_->ioc.run();
}

void Agent::Stop() { impl_->ioc.stop(); }

int Main(const Program& program, int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto config = LoadConfig(program.defaults, argc, argv);
  if (!config) base::Fatal(config.error().message());
  auto docker = docker::Client::FromEnv();
  if (!docker) base::Fatal("docker client: " + docker.error().message());
  auto address = ConnectionAddress(config->cpURL, config->nodeID);
  if (!address) base::Fatal(address.error().message());

  AgentOptions options;
  options.program = program.defaults.program;
  options.nodeID = config->nodeID;
  options.address = std::move(*address);
  options.repos = std::move(config->repos);
  options.docker = std::move(*docker);
  options.dial.token = config->token;
  options.dial.caFile = config->caFile;
  options.dial.proxy = ProxySettings::FromEnvironment();
  auto agent = Agent::New(std::move(options), program.newSession);
  if (!agent) base::Fatal(agent.error().message());
  (*agent)->Run();
  return 0;
}

}  // namespace kivo::agent

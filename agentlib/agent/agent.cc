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

// Frames one write turn of the writer takes at most: a batch amortises the Outbox's lock without
// holding many frames that a broken connection would send back.
constexpr std::size_t kWriteBatchBytes = std::size_t{256} << 10;

struct Agent::Impl {
  AgentOptions options;
  std::unique_ptr<Specifics> specifics;
  std::unique_ptr<Dialer> dialer;
  asio::io_context ioc;
  // Destroyed before ioc: its channel belongs to ioc's services.
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Deployments> deployments;
  // Destroyed first: a command still running may reply into the Outbox.
  CommandWorkers::Pool commands;
  std::mutex slotMu;  // guards slot and slotId
  std::shared_ptr<Connection> slot;
  ConnectionId slotId = 0;

  // Empties the slot if it still holds conn; conn's replies go with it.
  void vacate(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(slotMu);
    if (slot != conn) return;
    slot.reset();
    outbox->Detach(slotId);
    slotId = 0;
  }

  asio::awaitable<void> writer() {
    std::vector<Outbox::Frame> batch;
    for (;;) {
      if (!co_await outbox->Ready()) co_return;
      std::shared_ptr<Connection> conn;
      ConnectionId id;
      {
        std::lock_guard lock(slotMu);
        conn = slot;
        id = slotId;
      }
      if (!conn) continue;  // the connection ended since: the frames wait for the next
      outbox->Take(id, batch, kWriteBatchBytes);
      // A batch leaves in full segments, so the peer is woken once per segment, not per frame.
      const bool cork = batch.size() > 1;
      if (cork) conn->Cork(true);
      std::size_t written = 0;
      for (; written < batch.size(); ++written) {
        auto status = co_await conn->Write(batch[written].text);
        if (!status) {
          base::Log("write: " + status.error().message());
          break;
        }
      }
      if (cork) conn->Cork(false);
      if (written < batch.size()) {
        // What was not written goes out first on the next connection. This connection is done:
        // closing it ends its read loop, which re-dials.
        std::vector<Outbox::Frame> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(written)),
                                        std::make_move_iterator(batch.end()));
        outbox->Unsent(rest);
        vacate(conn);
        conn->Close();
      }
      batch.clear();
    }
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Connection> conn, ConnectionId id) {
    Dispatcher dispatcher(options.repos, Replies(*outbox, id), *deployments, *specifics, *outbox,
                          commands);
    for (;;) {
      auto message = co_await conn->Read();
      if (!message) {
        base::Log("read: " + message.error().message());
        vacate(conn);
        conn->Close();
        co_return;
      }
      dispatcher.Dispatch(*message);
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
      base::Log(options.program + " connected as " + options.nodeID);
      ConnectionId id;
      {
        std::lock_guard lock(slotMu);
        slot = *conn;
        id = slotId = outbox->Attach();
      }
      co_await readLoop(*conn, id);
    }
  }
};

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() { Stop(); }

base::Result<std::unique_ptr<Agent>> Agent::New(AgentOptions options, SpecificsFactory newSpecifics) {
  auto dialer = Dialer::New(options.dial);
  if (!dialer) return base::Fail(base::Error::Wrap("tls", dialer.error()));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->specifics = newSpecifics(impl->options.docker, impl->options.repos);
  impl->dialer = std::move(*dialer);
  impl->outbox = std::make_unique<Outbox>(impl->ioc.get_executor(), impl->options.outbox);
  impl->deployments = std::make_unique<Deployments>(*impl->outbox, impl->options.docker);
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
  auto agent = Agent::New(std::move(options), program.newSpecifics);
  if (!agent) base::Fatal(agent.error().message());
  (*agent)->Run();
  return 0;
}

}  // namespace kivo::agent

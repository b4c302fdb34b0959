#pragma once

// Load-side helpers of the system benchmarks: they talk to a running corrin over loopback the way
// a browser and an agent do. Each tool prints its figures as "result <name> <value>" lines on
// standard output for bench/run_all; everything else goes to standard error.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kivo::bench {

using Clock = std::chrono::steady_clock;
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

double Seconds(Clock::duration d);
double Median(std::vector<double> values);

// "--name=value" arguments; a missing one gives the fallback. Unknown names are ignored.
class Args {
 public:
  Args(int argc, char** argv);
  std::string Str(const std::string& name, const std::string& fallback = "") const;
  std::int64_t Int(const std::string& name, std::int64_t fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

[[noreturn]] void Die(const std::string& what);
// One figure for the driver's table.
void Result(const std::string& name, double value);

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string setCookie;  // the first Set-Cookie line
};
// One request to 127.0.0.1:port on a connection of its own. A failed exchange gives status 0.
HttpAnswer HttpDo(unsigned short port, std::string_view method, std::string_view target,
                  std::string_view body = {}, std::string_view cookie = {});

// Logs in through POST /api/login (a gateway agent must be answering probes) and returns the
// session token; dies when the login fails.
std::string Login(unsigned short port);

// A WebSocket handshake with corrin on 127.0.0.1:port, done synchronously on a stream bound to ex;
// null (with the reason logged) on failure.
std::unique_ptr<WebSocket> DialSync(boost::asio::any_io_executor ex, unsigned short port,
                                    const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers);

// The header of a final text frame of payloadBytes, masked (a client's, the key to follow) or not
// (a server's).
void AppendFrameHeader(std::string& out, std::size_t payloadBytes, bool masked);

// Client frames built ahead: each payload as one masked text frame, back to back, so that a load
// generator spends its time in write calls rather than in framing.
std::string ClientFrames(const std::vector<std::string>& payloads);

// An agent connection on a thread of its own: it answers every "probe" call with ok true and
// drops every other command. Events are sent with SendRaw (frames from ClientFrames), one batch
// at a time from one thread; probe replies must not overlap a SendRaw. corrin keeps one connection
// per node id and closes an older one, so two LoadAgents (or a LoadAgent and a real agent) must not
// share a node id.
class LoadAgent {
 public:
  LoadAgent(unsigned short port, const std::string& token, const std::string& node);
  ~LoadAgent();
  LoadAgent(const LoadAgent&) = delete;
  LoadAgent& operator=(const LoadAgent&) = delete;

  // Blocks until the bytes are written; false (with the reason logged) when the connection failed,
  // or when the write has not ended within kSendLimit, which closes the connection.
  bool SendRaw(const std::string& frames);
  static constexpr std::chrono::seconds kSendLimit{30};
  // Whether the read side has ended (corrin closed the connection).
  bool Ended() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that was free a moment ago.
unsigned short FreePort();
// "1,10,100" as numbers.
std::vector<std::int64_t> IntList(const std::string& text);

// The resident set of a process in bytes (VmRSS), 0 when it cannot be read.
std::int64_t ResidentBytes(int pid);

// Seconds for the whole answer to `GET path` on an engine's Unix socket, read raw: the reference
// the agent's log benches measure against. Dies when fewer than want bytes came.
double RawEngineRead(const std::string& socketPath, const std::string& path, std::size_t want);

}  // namespace kivo::bench

#pragma once

// The agent's way out to corrin: one Outbox for the whole process, outlasting every connection.
// Deployment threads put their events into it, commands their replies, and the single writer
// takes frames out in the order they were put and writes them to whichever connection is current.
//
// Nothing a deployment produces is lost while the agent lives, within one bound:
// - progress and status events are never dropped and never wait;
// - log events wait while a connection is current and sendBytes of frames are queued, so a slow
//   connection slows the container's log reader down, and through it the engine's log stream
//   (the engine buffers the container's output) instead of losing lines;
// - while no connection is current, frames are kept (the spool) and written first on the next
//   connection; log events then never wait, and beyond spoolBytes the oldest log lines are
//   dropped ("spool full: dropped N log lines" is logged when the next connection begins);
// - a reply belongs to the connection whose call it answers: it is dropped when that connection is
//   no longer current, since its call id died with it.
// The protocol has no acknowledgements: a frame already handed to a connection's socket that then
// breaks is not sent again. Only frames whose write failed come back (Unsent) and go out first.
//
// Thread-safe. Log producers wait on plain threads only, never on the I/O thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agentlib/deployer/deployer.h"
#include "protocol/protocol.h"

namespace kivo::agent {

// The spool's bound: a minute of a busy container's output, well inside an agent's memory.
inline constexpr std::size_t kSpoolBytes = std::size_t{64} << 20;
// What may wait for a current connection before log producers wait: enough for the writer to take
// large batches, small enough that back-pressure reaches the container's log reader quickly.
inline constexpr std::size_t kSendBytes = std::size_t{1} << 20;

// Which connection a reply answers on; each new connection gets the next number (0 is none).
using ConnectionId = std::uint64_t;

class Outbox {
 public:
  struct Limits {
    std::size_t spoolBytes = kSpoolBytes;
    std::size_t sendBytes = kSendBytes;
  };
  // The writer runs on ex.
  Outbox(boost::asio::any_io_executor ex, Limits limits);
  explicit Outbox(boost::asio::any_io_executor ex) : Outbox(std::move(ex), Limits{}) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A progress or status event (any kind but "log"): never waits, never dropped.
  void PutEvent(const protocol::Event& event);
  // Log events, in order; empties lines. Waits as described above, until stop.
  void PutLogs(std::stop_token stop, std::vector<protocol::Event>& lines);
  // A reply frame on connection conn; dropped unless conn is current.
  void PutReply(ConnectionId conn, std::string frame);

  // A connection became current; returns its id. Logs the lines the spool dropped meanwhile.
  ConnectionId Attach();
  // Connection conn is no longer current (a later Attach may already have replaced it): its
  // replies go, and log producers stop waiting for it.
  void Detach(ConnectionId conn);

  // ---- for the writer ----
  struct Frame {
    std::string text;
    std::uint64_t seq = 0;
    bool log = false;
    ConnectionId reply = 0;  // the reply's connection; 0 for events
  };
  // Waits until frames can be taken for a current connection; false once closed.
  boost::asio::awaitable<bool> Ready();
  // Moves frames for connection conn, oldest first, into out: at least one when there is one, and
  // more while fewer than maxBytes were taken. Replies of other connections are dropped.
  void Take(ConnectionId conn, std::vector<Frame>& out, std::size_t maxBytes);
  // Frames taken but not written (the write failed), in the order taken: they go out first on
  // the next connection (replies among them are dropped).
  void Unsent(std::vector<Frame>& frames);
  // Ends Ready and releases waiting producers; later puts are dropped.
  void Close();

  // Frames and bytes held now (for tests).
  std::size_t Frames() const;
  std::size_t Bytes() const;

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void pushLocked(std::string text, bool log, ConnectionId reply);
  void evictLocked();
  bool readyLocked() const { return closed_ || (current_ != 0 && (!logs_.empty() || !others_.empty())); }
  // Wakes the writer when it waits and frames can now be taken; call with mu_ held.
  bool wakeOwedLocked();

  const Limits limits_;
  Wake wake_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any room_;
  // Two queues so the oldest log line can go in O(1); seq restores the order between them.
  std::deque<Frame> logs_;
  std::deque<Frame> others_;
  std::size_t bytes_ = 0;
  std::uint64_t nextSeq_ = 1;
  ConnectionId current_ = 0;
  ConnectionId lastId_ = 0;
  std::size_t droppedLogs_ = 0;
  bool writerParked_ = false;
  bool closed_ = false;
};

// A deployment's events into the Outbox.
class OutboxSink final : public deployer::EventSink {
 public:
  explicit OutboxSink(Outbox& outbox) : outbox_(outbox) {}
  void Put(protocol::Event event) override { outbox_.PutEvent(event); }
  void PutLogs(std::stop_token stop, std::vector<protocol::Event>& lines) override {
    outbox_.PutLogs(std::move(stop), lines);
  }

 private:
  Outbox& outbox_;
};

// The replies of one connection's calls.
class Replies {
 public:
  Replies(Outbox& outbox, ConnectionId conn) : outbox_(&outbox), conn_(conn) {}
  // The reply frame for call id: ok, data = payload (null on failure), error only when not empty.
  void Reply(const std::string& id, bool ok, const std::string& error,
             const boost::json::value& payload) const;
  void OK(const std::string& id, boost::json::object payload) const;
  void Err(const std::string& id, const std::string& text) const;

 private:
  Outbox* outbox_;
  ConnectionId conn_;
};

}  // namespace kivo::agent

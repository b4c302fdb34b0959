/*
 * Holds frames in two queues under one mutex, log lines apart from the rest, and hands them to a
 * single writer in the order of their sequence numbers. A put appends its frame, evicts old log
 * lines beyond the bound and wakes the writer if it is parked in Ready. The writer goes round
 * Ready and Take, and gives frames back through Unsent after a failed write. Whatever enters or
 * leaves a queue must change bytes_ by its size, since waiting and eviction are both decided from
 * it.
 */
#include "agentlib/agent/outgoing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.h"

namespace kivo::agent {

namespace asio = boost::asio;

// The channel has room for one signal, so a wake sent after Ready releases the lock but before it
// starts to receive is kept, not lost.
Outbox::Outbox(asio::any_io_executor ex, Limits limits) : limits_(limits), wake_(ex, 1) {}

bool Outbox::wakeOwedLocked() {
  if (!writerParked_ || !readyLocked()) return false;
  // Clearing the flag here gives one signal for each time the writer parks, however many puts
  // follow.
  writerParked_ = false;
  return true;
}

void Outbox::pushLocked(std::string text, bool log, ConnectionId reply) {
  bytes_ += text.size();
  Frame frame{std::move(text), nextSeq_++, log, reply};
  (log ? logs_ : others_).push_back(std::move(frame));
}

void Outbox::evictLocked() {
  std::size_t dropped = 0;
  // Only log lines go. With a bound of 100, two log lines of 40 and events of 50, one line is
  // dropped and 90 stay; events alone may exceed the bound.
  while (bytes_ > limits_.spoolBytes && !logs_.empty()) {
    bytes_ -= logs_.front().text.size();
    logs_.pop_front();
    ++dropped;
  }
  droppedLogs_ += dropped;
}

void Outbox::PutEvent(const protocol::Event& event) {
  std::string text = protocol::EncodeEvent(event);
  bool wake;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    pushLocked(std::move(text), false, 0);
    evictLocked();
    wake = wakeOwedLocked();
  }
  if (wake) wake_.try_send(boost::system::error_code{});
}

void Outbox::PutLogs(std::stop_token stop, std::vector<protocol::Event>& lines) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const auto& e : lines) texts.push_back(protocol::EncodeEvent(e));
  lines.clear();
  bool wake;
  {
    std::unique_lock lock(mu_);
    // Without a current connection nothing drains the queue, so waiting would hold the log reader
    // for as long as corrin is away: the spool takes the lines instead. A stopped deployment's last
    // lines go in without waiting as well.
    room_.wait(lock, stop, [&] { return closed_ || current_ == 0 || bytes_ < limits_.sendBytes; });
    if (closed_) return;
    // The whole batch goes in once the wait ends, so the queue can pass sendBytes by the size of a
    // batch.
    for (auto& text : texts) pushLocked(std::move(text), true, 0);
    evictLocked();
    wake = wakeOwedLocked();
  }
  if (wake) wake_.try_send(boost::system::error_code{});
}

void Outbox::PutReply(ConnectionId conn, std::string frame) {
  bool wake;
  {
    std::unique_lock lock(mu_);
    // Checked under the lock that Detach takes, so no reply slips in after its clean-up. Without
    // the test for 0, such a reply would match current_ while nothing is connected.
    if (closed_ || conn == 0 || conn != current_) return;
    pushLocked(std::move(frame), false, conn);
    evictLocked();
    wake = wakeOwedLocked();
  }
  if (wake) wake_.try_send(boost::system::error_code{});
}

ConnectionId Outbox::Attach() {
  ConnectionId id;
  std::size_t dropped;
  bool wake;
  {
    std::unique_lock lock(mu_);
    id = current_ = ++lastId_;
    dropped = std::exchange(droppedLogs_, 0);
    wake = wakeOwedLocked();
  }
  if (wake) wake_.try_send(boost::system::error_code{});
  if (dropped > 0) base::Log("spool full: dropped " + std::to_string(dropped) + " log lines");
  return id;
}

void Outbox::Detach(ConnectionId conn) {
  {
    std::lock_guard lock(mu_);
    // Ids are not reused: if connection 2 is attached already, a late Detach(1) changes nothing.
    if (conn == 0 || current_ != conn) return;
    current_ = 0;
    std::erase_if(others_, [&](const Frame& f) {
      if (f.reply != conn) return false;
      bytes_ -= f.text.size();
      return true;
    });
  }
  room_.notify_all();
}

asio::awaitable<bool> Outbox::Ready() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (readyLocked()) co_return true;
      // Set under the same lock as the check above, so a put that comes next sees the writer
      // parked and signals it. A stale signal just leads to another check.
      writerParked_ = true;
    }
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

void Outbox::Take(ConnectionId conn, std::vector<Frame>& out, std::size_t maxBytes) {
  std::size_t taken = 0;
  bool room;
  {
    std::lock_guard lock(mu_);
    if (conn == 0 || conn != current_) return;
    while (taken < maxBytes && (!logs_.empty() || !others_.empty())) {
      // Merges by the lower seq at the front: logs 3 and 5 with event 4 leave as 3, 4, 5.
      bool fromLogs = others_.empty() || (!logs_.empty() && logs_.front().seq < others_.front().seq);
      auto& from = fromLogs ? logs_ : others_;
      Frame frame = std::move(from.front());
      from.pop_front();
      bytes_ -= frame.text.size();
      if (frame.reply != 0 && frame.reply != conn) continue;
      taken += frame.text.size();
      out.push_back(std::move(frame));
    }
    room = bytes_ < limits_.sendBytes;
  }
  if (room) room_.notify_all();
}

void Outbox::Unsent(std::vector<Frame>& frames) {
  {
    std::lock_guard lock(mu_);
    // Goes backwards because each frame is pushed to the front: 7, 8, 9 return as 9, 8, 7 and
    // stand in order again. They keep their seq, so Take still merges them correctly.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->reply != 0) continue;  // its call ended with the connection
      bytes_ += it->text.size();
      (it->log ? logs_ : others_).push_front(std::move(*it));
    }
    evictLocked();
  }
  frames.clear();
}

void Outbox::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    writerParked_ = false;
  }
  room_.notify_all();
  wake_.try_send(boost::system::error_code{});
}

std::size_t Outbox::Frames() const {
  std::lock_guard lock(mu_);
  return logs_.size() + others_.size();
}

std::size_t Outbox::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Replies::Reply(const std::string& id, bool ok, const std::string& error,
                    const boost::json::value& payload) const {
  outbox_->PutReply(conn_, protocol::EncodeReply(id, ok, error, payload));
}

void Replies::OK(const std::string& id, boost::json::object payload) const {
  Reply(id, true, "", boost::json::value(std::move(payload)));
}

void Replies::Err(const std::string& id, const std::string& text) const {
  Reply(id, false, text, boost::json::value(nullptr));
}

}  // namespace kivo::agent

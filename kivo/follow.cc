#include "kivo/follow.h"

#include <deque>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bounded_queue.h"
#include "base/json.h"
#include "base/strings.h"
#include "kivo/json_fields.h"
#include "kivo/progress.h"
#include "kivo/render.h"

namespace kivo::cli {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Frames read ahead of the display; the reader waits when it is full, so nothing is lost.
constexpr std::size_t kFrameQueueCapacity = 1024;
// The spinner's step on a terminal.
constexpr auto kSpinnerStep = 100ms;
// How often the record is read again while stages run: it catches events corrin dropped for a
// slow watcher, and a stop, which no event announces.
constexpr auto kRecordPoll = 3s;
// The same while output is followed, where only a stop or a late failure is looked for.
constexpr auto kOutputPoll = 5s;

using Frame = base::Result<bj::value>;

// Reads the stream on a coroutine of its own into a queue, so the display can wait for a frame
// or its next tick. Cancelling the stream ends the reader; both hold the shared state.
class FramePump {
 public:
  static asio::awaitable<std::shared_ptr<FramePump>> Start(std::unique_ptr<EventStream> stream) {
    auto ex = co_await asio::this_coro::executor;
    auto pump = std::shared_ptr<FramePump>(new FramePump(ex, std::move(stream)));
    asio::co_spawn(ex, read(pump), asio::detached);
    co_return pump;
  }
  ~FramePump() = default;
  void Stop() { stream_->Cancel(); }

  // The next frame, or nullopt when none came within limit.
  asio::awaitable<std::optional<Frame>> Next(std::chrono::milliseconds limit) {
    if (auto item = queue_.TryPop()) co_return item;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto got = co_await (queue_.Pop() || timer.async_wait(kNoThrow));
    if (got.index() == 1) co_return std::nullopt;
    auto item = std::get<0>(std::move(got));
    if (!item) co_return Frame(base::Fail("stream ended"));
    co_return item;
  }

 private:
  FramePump(asio::any_io_executor ex, std::unique_ptr<EventStream> stream)
      : stream_(std::move(stream)), queue_(ex, kFrameQueueCapacity) {}

  static asio::awaitable<void> read(std::shared_ptr<FramePump> self) {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (;;) {
      Frame frame = co_await self->stream_->Next();
      bool last = !frame.has_value();
      while (!self->queue_.TryPush(frame)) {
        wait.expires_after(10ms);
        co_await wait.async_wait(kNoThrow);
      }
      if (last) co_return;
    }
  }

  std::unique_ptr<EventStream> stream_;
  base::BoundedQueue<Frame> queue_;
};

// Ends the pump when the follower returns on any path.
struct PumpStopper {
  std::shared_ptr<FramePump> pump;
  ~PumpStopper() {
    if (pump) pump->Stop();
  }
};

bool isBackfill(const bj::value& v) { return BoolOf(v, "backfill"); }

std::string recordState(const bj::value& record) { return TextOf(record, "state"); }

int exitFor(const std::string& state) {
  if (state == protocol::kStateRunning) return kExitOk;
  if (state == protocol::kStateFailed) return kExitFailed;
  return kExitError;
}

std::string query(int tail) { return tail > 0 ? "?tail=" + std::to_string(tail) : ""; }

// Writes the stored log and returns its lines, for the overlap with live lines.
std::vector<std::string> writeStored(const std::string& text, bool json, std::ostream& out) {
  std::vector<std::string> lines = base::Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (json) {
    bj::array list;
    for (const auto& l : lines) list.emplace_back(l);
    out << base::json::Encode(list) << "\n";
  } else {
    out << text;
    if (!text.empty() && text.back() != '\n') out << "\n";
  }
  out << std::flush;
  return lines;
}

enum class OutputEnd { kStopped, kFailed, kLost };

// Follows live output until the deployment ends (STOPPED, or FAILED after it ran), the stream is
// lost, or Ctrl-C (main's). pending holds live frames read before.
asio::awaitable<OutputEnd> followOutput(ApiClient& api, const std::string& id, FramePump& pump,
                                        std::deque<bj::value> pending, LogOverlap& overlap, bool json,
                                        std::ostream& out, std::ostream& err) {
  auto nextPoll = std::chrono::steady_clock::now() + kOutputPoll;
  for (;;) {
    std::optional<Frame> frame;
    if (!pending.empty()) {
      frame = Frame(std::move(pending.front()));
      pending.pop_front();
    } else {
      frame = co_await pump.Next(kOutputPoll);
    }
    if (frame && !*frame) {
      err << "kivo: " << frame->error().message() << "\n";
      co_return OutputEnd::kLost;
    }
    if (frame && !isBackfill(**frame)) {
      auto event = protocol::EventFromJSON(**frame);
      if (event && event->kind == protocol::kKindLog && !overlap.Seen(event->at, event->line)) {
        if (json) {
          out << base::json::Encode(**frame) << "\n";
        } else {
          out << FormatLogLine(event->at, event->line) << "\n";
        }
        out << std::flush;
      }
    }
    if (std::chrono::steady_clock::now() < nextPoll) continue;
    nextPoll = std::chrono::steady_clock::now() + kOutputPoll;
    auto record = co_await api.Call(Verb::get, "/api/deployments/" + id);
    if (!record) continue;  // the stream still stands; the next look may get through
    std::string state = recordState(*record);
    if (state == protocol::kStateStopped || state == protocol::kStateFailed) {
      if (!json) err << "deployment " << id << " is " << state << "\n";
      co_return state == protocol::kStateStopped ? OutputEnd::kStopped : OutputEnd::kFailed;
    }
  }
}

}  // namespace

void LogOverlap::SetStored(const std::vector<std::string>& lines) {
  keys_.clear();
  // The time of day's seconds and milliseconds do not depend on the server's time zone.
  for (const auto& l : lines) keys_.push_back(l.size() > 6 ? l.substr(6) : l);
  next_ = 0;
  overlapping_ = true;
}

bool LogOverlap::Seen(std::int64_t atMs, const std::string& line) {
  if (!overlapping_) return false;
  std::string key = FormatLogLine(atMs, line).substr(6);
  for (std::size_t i = next_; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      next_ = i + 1;
      return true;
    }
  }
  overlapping_ = false;
  return false;
}

namespace {

// The stages until the deployment has ended; the record and the stream merged in progress.
// Log frames that arrive with the last stage events are kept in output for the output phase.
asio::awaitable<base::Status> followStages(ApiClient& api, const std::string& id, FramePump& pump,
                                           const FollowOptions& options, DeploymentProgress& progress,
                                           StageDisplay& display, std::deque<bj::value>& output) {
  auto show = [&] {
    if (!options.json) display.Update(progress, NowMs());
  };
  // The stream is open: whatever the record lacks from here on, the stream brings.
  auto record = co_await api.Call(Verb::get, "/api/deployments/" + id);
  if (record) progress.ApplyRecord(*record);
  show();
  auto nextPoll = std::chrono::steady_clock::now() + kRecordPoll;
  const auto step = options.terminal ? std::chrono::milliseconds(kSpinnerStep)
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(kRecordPoll);
  while (!progress.Finished()) {
    auto frame = co_await pump.Next(step);
    if (frame && !*frame) {
      // The stream is gone; the record says whether the deployment ended meanwhile.
      auto last = co_await api.Call(Verb::get, "/api/deployments/" + id);
      if (last) progress.ApplyRecord(*last);
      show();
      if (progress.Finished()) break;
      display.ClearLive();
      co_return std::unexpected(frame->error());
    }
    if (frame && !isBackfill(**frame)) {
      auto event = protocol::EventFromJSON(**frame);
      if (event && event->kind == protocol::kKindLog) {
        output.push_back(std::move(**frame));
      } else if (event) {
        progress.Apply(*event);
      }
    }
    if (std::chrono::steady_clock::now() >= nextPoll) {
      nextPoll = std::chrono::steady_clock::now() + kRecordPoll;
      auto again = co_await api.Call(Verb::get, "/api/deployments/" + id);
      if (again) progress.ApplyRecord(*again);
    }
    show();
  }
  co_return base::Status{};
}

}  // namespace

asio::awaitable<int> FollowDeployment(ApiClient& api, std::string id, FollowOptions options, std::ostream& out,
                                      std::ostream& err) {
  auto stream = co_await api.Watch(id);
  if (!stream) {
    err << "kivo: " << stream.error().message() << "\n";
    co_return kExitError;
  }
  // Its own statement: g++ 12 destroys the result of a co_await inside a braced initializer twice.
  auto started = co_await FramePump::Start(std::move(*stream));
  PumpStopper stopper{std::move(started)};
  DeploymentProgress progress;
  StageDisplay display(out, options.terminal && !options.json, options.style);
  std::deque<bj::value> output;
  auto staged = co_await followStages(api, id, *stopper.pump, options, progress, display, output);
  if (!staged) {
    err << "kivo: " << staged.error().message() << "\n";
    co_return kExitError;
  }
  // The final record carries the stored failure texts, which the stream may not have had.
  auto final = co_await api.Call(Verb::get, "/api/deployments/" + id);
  if (final) progress.ApplyRecord(*final);
  if (options.json) {
    bj::value shown = final ? *final : bj::value(bj::object{{"id", id}, {"state", progress.state()}});
    out << base::json::Encode(shown) << "\n" << std::flush;
  } else {
    display.Update(progress, NowMs());
    display.Finish(progress);
  }
  if (progress.state() != protocol::kStateRunning || !options.logs) co_return exitFor(progress.state());

  if (!options.json) err << options.style.Dim("output of " + id + " (Ctrl-C to stop following)") << "\n";
  LogOverlap overlap;
  auto stored = co_await api.Text("/api/deployments/" + id + "/logs");
  if (stored) overlap.SetStored(writeStored(*stored, options.json, out));
  auto end = co_await followOutput(api, id, *stopper.pump, std::move(output), overlap, options.json, out, err);
  co_return end == OutputEnd::kFailed ? kExitFailed : kExitError;
}

asio::awaitable<int> FollowLogs(ApiClient& api, std::string id, int tail, bool follow, bool json, std::ostream& out,
                                std::ostream& err) {
  if (!follow) {
    auto text = co_await api.Text("/api/deployments/" + id + "/logs" + query(tail));
    if (!text) {
      err << "kivo: " << text.error().message() << "\n";
      co_return kExitError;
    }
    writeStored(*text, json, out);
    co_return kExitOk;
  }
  auto stream = co_await api.Watch(id);
  if (!stream) {
    err << "kivo: " << stream.error().message() << "\n";
    co_return kExitError;
  }
  // Its own statement: g++ 12 destroys the result of a co_await inside a braced initializer twice.
  auto started = co_await FramePump::Start(std::move(*stream));
  PumpStopper stopper{std::move(started)};
  auto text = co_await api.Text("/api/deployments/" + id + "/logs" + query(tail));
  if (!text) {
    err << "kivo: " << text.error().message() << "\n";
    co_return kExitError;
  }
  LogOverlap overlap;
  overlap.SetStored(writeStored(*text, json, out));
  auto record = co_await api.Call(Verb::get, "/api/deployments/" + id);
  if (record) {
    std::string state = recordState(*record);
    // Nothing more will be written for a deployment that has ended.
    if (state == protocol::kStateStopped || state == protocol::kStateFailed) co_return kExitOk;
  }
  // A deployment that ends while followed ends the follow, as the end of a file would.
  auto end = co_await followOutput(api, id, *stopper.pump, {}, overlap, json, out, err);
  co_return end == OutputEnd::kLost ? kExitError : kExitOk;
}

}  // namespace kivo::cli

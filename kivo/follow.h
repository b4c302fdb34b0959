#pragma once

// Following a deployment from the terminal: its stages until it ends, then the container's
// output, and following its log. Each returns kivo's exit status: 0 for RUNNING (or output read
// to its end), 1 for FAILED, 3 for STOPPED, a refusal or a lost connection. Ctrl-C is main's.

#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kivo/api_client.h"
#include "kivo/terminal.h"

namespace kivo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitError = 3;
inline constexpr int kExitInterrupted = 130;

struct FollowOptions {
  bool logs = true;       // after RUNNING, the container's output until Ctrl-C
  bool json = false;      // the record as JSON at the end, then output frames as JSON lines
  bool terminal = false;  // the spinner and the line redrawn in place
  Style style{false};
};

// Opens the stream of deployment id, then reads its record, and shows the merged course.
asio::awaitable<int> FollowDeployment(ApiClient& api, std::string id, FollowOptions options, std::ostream& out,
                                      std::ostream& err);

// The stored log (the last tail lines when tail > 0); with follow, then the live output until the
// deployment has ended (FAILED or STOPPED) or Ctrl-C.
asio::awaitable<int> FollowLogs(ApiClient& api, std::string id, int tail, bool follow, bool json, std::ostream& out,
                                std::ostream& err);

// Lines read from the stored log and live lines that may repeat them: a line stored after the
// stream was opened reaches kivo both ways. Live lines that match the stored log's end, in order,
// are skipped; the first that does not ends the overlap.
class LogOverlap {
 public:
  void SetStored(const std::vector<std::string>& lines);
  // True when the live line (at Unix ms, text) was already shown from the stored log.
  bool Seen(std::int64_t atMs, const std::string& line);

 private:
  std::vector<std::string> keys_;
  std::size_t next_ = 0;
  bool overlapping_ = false;
};

}  // namespace kivo::cli

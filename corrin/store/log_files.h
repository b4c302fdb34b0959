#pragma once

// LogFiles keeps one plain text file per deployment, "<dir>/<deployment id>.log": one entry per
// log line, "HH:MM:SS.mmm <line>\n" with the time of day of the event in local time, appended in
// arrival order. Owned by the Store; thread-safe.
//
// Files stay open after their first line so a running container's output is appended without
// reopening; at most maxOpen stay open, the least recently written closed first, and a line for a
// closed file reopens it in append mode. mu_ guards the cache only; writes and reads run outside
// it. Each entry is one append-mode write, so entries from different threads never interleave.
//
// A deployment id must be a plain file-name component (not empty, ".", ".." and without "/" or
// NUL); any other id is refused before a file is touched.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kivo::store {

// Where one entry lies in its deployment's log file: bytes [begin, end). -1 when it was not written.
struct LogPosition {
  std::int64_t begin = -1;
  std::int64_t end = -1;
};

// One log line to append and its event's time (Unix milliseconds).
struct LogLine {
  std::string_view line;
  std::int64_t at = 0;
};

class LogFiles {
 public:
  static constexpr std::size_t kDefaultMaxOpen = 256;

  explicit LogFiles(std::string dir, std::size_t maxOpen = kDefaultMaxOpen);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Appends one entry for line at Unix milliseconds at.
  base::Status Append(std::string_view deploymentId, std::string_view line, std::int64_t at);
  // Appends one entry per line, all in one write; positions (as many as lines) get each entry's
  // place in the file. The places are exact only while this is the file's one writer (corrin's
  // store writer); on failure every position stays -1.
  base::Status AppendBatch(std::string_view deploymentId, std::span<const LogLine> lines,
                           std::span<LogPosition> positions);
  // The last maxLines lines (all when maxLines <= 0), oldest first, as stored; a missing file gives
  // none. Reads backwards from the end, so the cost follows the lines returned, not the file size.
  // end (when given) gets the file offset the lines reach to (0 without a file).
  base::Result<std::vector<std::string>> Tail(std::string_view deploymentId, int maxLines,
                                              std::int64_t* end = nullptr) const;
  // The whole lines stored in bytes [from, to) of the file, starting at from: about maxBytes of
  // them, at least one while any lies in the range. next gets the offset after the last line
  // returned. from and to must be entry boundaries (LogPosition values).
  base::Result<std::vector<std::string>> ReadLines(std::string_view deploymentId, std::int64_t from,
                                                   std::int64_t to, std::size_t maxBytes,
                                                   std::int64_t& next) const;
  // Closes every cached file (a write in progress finishes on its own descriptor).
  void CloseAll();
  // Files held open now.
  std::size_t openCount() const;

  const std::string& dir() const { return dir_; }

 private:
  class File;
  using Entry = std::pair<std::string, std::shared_ptr<File>>;

  base::Result<std::shared_ptr<File>> fileFor(const std::string& deploymentId);
  std::string pathOf(std::string_view deploymentId) const;

  std::string dir_;
  std::size_t maxOpen_;
  mutable std::mutex mu_;  // guards lru_ and index_
  std::list<Entry> lru_;   // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The entry written for line at Unix milliseconds at: local time of day, a space, line, "\n".
std::string FormatLogEntry(std::string_view line, std::int64_t at);
// The same entry, added to the end of out.
void AppendLogEntry(std::string& out, std::string_view line, std::int64_t at);

}  // namespace kivo::store

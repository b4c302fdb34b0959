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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kivo::store {

class LogFiles {
 public:
  static constexpr std::size_t kDefaultMaxOpen = 256;

  explicit LogFiles(std::string dir, std::size_t maxOpen = kDefaultMaxOpen);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Appends one entry for line at Unix milliseconds at.
  base::Status Append(std::string_view deploymentId, std::string_view line, std::int64_t at);
  // The last maxLines lines (all when maxLines <= 0), oldest first, as stored; a missing file gives
  // none. Reads backwards from the end, so the cost follows the lines returned, not the file size.
  base::Result<std::vector<std::string>> Tail(std::string_view deploymentId, int maxLines) const;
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

}  // namespace kivo::store

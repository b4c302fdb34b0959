#include "corrin/store/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/strings.h"

namespace kivo::store {

namespace {

constexpr std::size_t kTailBlock = 64 * 1024;

bool plainComponent(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

base::Status checkID(std::string_view id) {
  if (plainComponent(id)) return {};
  return base::Fail("invalid deployment id " + base::Quote(id));
}

// Splits text at line feeds: no empty last line for a final line feed, none at all for "".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// One open log file; the descriptor closes when the last user lets go, so an eviction never
// closes a file under a write in progress.
class LogFiles::File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void AppendLogEntry(std::string& out, std::string_view line, std::int64_t at) {
  std::int64_t seconds = at / 1000;
  std::int64_t millis = at % 1000;
  if (millis < 0) {  // floor, so times before the epoch keep a positive millisecond part
    millis += 1000;
    seconds -= 1;
  }
  // A batch's lines mostly share their second: the local time of day is worked out once for it.
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local char hms[9];
  if (seconds != cachedSecond) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond = seconds;
  }
  const char ms[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                     static_cast<char>('0' + millis % 10), ' '};
  out.append(hms, 8);
  out.append(ms, sizeof ms);
  out += line;
  out += '\n';
}

std::string FormatLogEntry(std::string_view line, std::int64_t at) {
  std::string entry;
  entry.reserve(13 + line.size() + 1);
  AppendLogEntry(entry, line, at);
  return entry;
}

LogFiles::LogFiles(std::string dir, std::size_t maxOpen)
    : dir_(std::move(dir)), maxOpen_(maxOpen == 0 ? 1 : maxOpen) {}

LogFiles::~LogFiles() { CloseAll(); }

std::string LogFiles::pathOf(std::string_view deploymentId) const {
  return dir_ + "/" + std::string(deploymentId) + ".log";
}

base::Result<std::shared_ptr<LogFiles::File>> LogFiles::fileFor(const std::string& deploymentId) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(deploymentId); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  std::string path = pathOf(deploymentId);
  // Owner-only, like the data directory: a deployment's output may carry secrets.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  auto file = std::make_shared<File>(fd);
  lru_.emplace_front(deploymentId, file);
  index_[deploymentId] = lru_.begin();
  while (lru_.size() > maxOpen_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return file;
}

base::Status LogFiles::Append(std::string_view deploymentId, std::string_view line, std::int64_t at) {
  LogLine one{line, at};
  LogPosition position;
  return AppendBatch(deploymentId, std::span(&one, 1), std::span(&position, 1));
}

base::Status LogFiles::AppendBatch(std::string_view deploymentId, std::span<const LogLine> lines,
                                   std::span<LogPosition> positions) {
  if (auto status = checkID(deploymentId); !status) return status;
  auto file = fileFor(std::string(deploymentId));
  if (!file) return base::Fail(file.error());
  std::string entries;
  std::vector<LogPosition> places(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    places[i].begin = static_cast<std::int64_t>(entries.size());
    AppendLogEntry(entries, lines[i].line, lines[i].at);
    places[i].end = static_cast<std::int64_t>(entries.size());
  }
  // One write for the whole batch; the loop only resumes a write the kernel cut short.
  std::string_view rest = entries;
  while (!rest.empty()) {
    ssize_t n = ::write((*file)->fd(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", pathOf(deploymentId), errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // In append mode the offset after the write is the end of the file, and the batch ends there.
  off_t end = ::lseek((*file)->fd(), 0, SEEK_CUR);
  if (end < 0) return {};
  std::int64_t base = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(entries.size());
  for (std::size_t i = 0; i < places.size() && i < positions.size(); ++i) {
    positions[i] = LogPosition{base + places[i].begin, base + places[i].end};
  }
  return {};
}

base::Result<std::vector<std::string>> LogFiles::Tail(std::string_view deploymentId,
                                                      int maxLines, std::int64_t* end) const {
  if (end) *end = 0;
  if (auto status = checkID(deploymentId); !status) return base::Fail(status.error());
  std::string path = pathOf(deploymentId);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Fail(base::PathError("open", path, errno));
  }
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::PathError("read", path, EISDIR));

  // Walk back from the end in blocks until maxLines line feeds (not counting a final one) lie
  // behind the start of what has been read, or the start of the file is reached.
  const std::int64_t size = st.st_size;
  if (end) *end = size;
  std::vector<std::string> blocks;  // from the end backwards: together the bytes from start on
  std::int64_t start = size;
  std::int64_t found = 0;
  std::int64_t cut = -1;  // offset of the first byte of the lines kept, once known
  while (start > 0 && cut < 0) {
    std::int64_t from = start >= static_cast<std::int64_t>(kTailBlock) ? start - kTailBlock : 0;
    std::string block(static_cast<std::size_t>(start - from), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(fd, block.data() + got, block.size() - got, from + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("read", path, errno));
      }
      if (n == 0) break;  // the file shrank; keep what was read
      got += static_cast<std::size_t>(n);
    }
    block.resize(got);
    if (maxLines > 0) {
      for (std::size_t i = block.size(); i-- > 0;) {
        if (block[i] != '\n') continue;
        if (from + static_cast<std::int64_t>(i) == size - 1) continue;  // the final line feed
        if (++found == maxLines) {
          cut = from + static_cast<std::int64_t>(i) + 1;
          break;
        }
      }
    }
    blocks.push_back(std::move(block));
    start = from;
  }
  std::string tail;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) tail += *it;
  std::string_view kept = tail;
  if (cut > start) kept.remove_prefix(static_cast<std::size_t>(cut - start));
  return splitLines(kept);
}

base::Result<std::vector<std::string>> LogFiles::ReadLines(std::string_view deploymentId,
                                                           std::int64_t from, std::int64_t to,
                                                           std::size_t maxBytes,
                                                           std::int64_t& next) const {
  next = from;
  if (auto status = checkID(deploymentId); !status) return base::Fail(status.error());
  if (to <= from) return std::vector<std::string>{};
  std::string path = pathOf(deploymentId);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  File file(fd);
  std::string bytes;
  std::size_t want = std::max<std::size_t>(maxBytes, 1);
  // Grows the read until it holds a whole line, for a line longer than maxBytes.
  for (;;) {
    std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(
        to - from, static_cast<std::int64_t>(want)));
    bytes.resize(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd, bytes.data() + got, size - got, from + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::size_t last = bytes.rfind('\n');
    if (last != std::string::npos) {
      bytes.resize(last + 1);
      break;
    }
    if (got < size || static_cast<std::int64_t>(size) == to - from) return std::vector<std::string>{};
    want *= 2;
  }
  next = from + static_cast<std::int64_t>(bytes.size());
  return splitLines(bytes);
}

void LogFiles::CloseAll() {
  std::lock_guard lock(mu_);
  index_.clear();
  lru_.clear();
}

std::size_t LogFiles::openCount() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace kivo::store

#include "base/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/strings.h"

namespace kivo::base {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string FormatLogLine(long long unixSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A message is one line whatever it holds: text from requests and agents reaches the log
  // inside messages, and a line break or terminal control in it must not forge or hide lines.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line(stamp);
  line += EscapeControl(message);
  line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(static_cast<long long>(std::time(nullptr)), message);
  std::lock_guard lock(logMutex());
  writeAll(line);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace kivo::base

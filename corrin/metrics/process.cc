/*
 * Reads the process's memory, descriptors and start time from /proc and offers them, with the
 * build's version and commit, as Sources. A Source is a function that builds its Readings when
 * called, so memory and descriptors are read afresh each time, while the start time is worked out
 * beforehand and captured. A figure that cannot be read becomes 0 instead of an error.
 */
#include "corrin/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "corrin/metrics/build_info.h"

namespace kivo::metrics {

namespace {

// A file that cannot be opened reads as empty text, which the callers notice when they fail to
// find their fields.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Resident pages, the second field of statm.
double residentBytes() {
  std::istringstream statm(readFile("/proc/self/statm"));
  double size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

// The boot time from /proc/stat plus the process's start in clock ticks since boot (field 22 of
// /proc/self/stat, counted after the command name, which may hold spaces and parentheses).
double startSeconds() {
  std::istringstream stat(readFile("/proc/stat"));
  std::string key;
  double boot = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> boot;
      break;
    }
  }
  std::string self = readFile("/proc/self/stat");
  // The last parenthesis ends the command name, even when the name holds some itself.
  auto close = self.rfind(')');
  if (boot == 0 || close == std::string::npos) {
    base::Log("metrics: cannot read the process start time from /proc");
    return 0;
  }
  std::istringstream fields(self.substr(close + 1));
  std::string field;
  // The text after the name starts at field 3, so two fields count as read; when read reaches 22,
  // field holds the start time.
  int read = 2;
  while (read < 22 && fields >> field) ++read;
  if (read != 22) return 0;
  // With a boot time of 1700000000, 12345 ticks and 100 ticks a second, this gives 1700000123.45.
  return boot + std::strtod(field.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Reading gauge(std::string name, std::string help, double value) {
  return Reading{.name = std::move(name), .help = std::move(help), .type = Reading::Type::kGauge,
                 .series = {{{}, value}}};
}

}  // namespace

Source ProcessSource() {
  double started = startSeconds();
  return [started] {
    return std::vector<Reading>{
        gauge("process_resident_memory_bytes", "Resident memory size in bytes", residentBytes()),
        gauge("process_open_fds", "Number of open file descriptors", openDescriptors()),
        gauge("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds",
              started),
    };
  };
}

Source BuildInfoSource() {
  return [] {
    Reading info = gauge("kivo_build_info", "The version and commit corrin was built from", 1);
    // gauge makes one series without labels; the labels go into that series and its value stays 1.
    info.series.front().first = {{"version", std::string(BuildVersion())},
                                 {"commit", std::string(BuildCommit())}};
    return std::vector<Reading>{info};
  };
}

}  // namespace kivo::metrics

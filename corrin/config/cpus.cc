#include "corrin/config/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/strings.h"

namespace kivo::config {

namespace {

std::optional<long long> number(std::string_view text) {
  text = base::TrimSpace(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int> ceilDiv(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>((quota + period - 1) / period);
}

// The quota of the process's own cgroup is what limits it; corrin runs in the cgroup its service
// manager or container made, whose files the usual mount shows at the root.
std::optional<int> cgroupCpus() {
  if (auto v2 = readFile("/sys/fs/cgroup/cpu.max")) return CpusFromQuota(*v2);
  auto quota = readFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto period = readFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  auto q = number(*quota);
  auto p = number(*period);
  if (!q || !p) return std::nullopt;
  return ceilDiv(*q, *p);  // a quota of -1 means none
}

}  // namespace

std::optional<int> CpusFromQuota(std::string_view cpuMax) {
  auto fields = base::Split(base::TrimSpace(cpuMax), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = number(fields[0]);
  auto period = number(fields[1]);
  if (!quota || !period) return std::nullopt;
  return ceilDiv(*quota, *period);
}

int UsableCpus() {
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  if (auto quota = cgroupCpus()) cpus = std::min(cpus, *quota);
  return std::max(1, cpus);
}

}  // namespace kivo::config

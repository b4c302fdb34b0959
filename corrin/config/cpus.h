#pragma once

// How many CPUs corrin may use: the CPUs of its affinity mask, further limited by its cgroup's CPU
// quota. The machine's core count says nothing when corrin is pinned or throttled, and threads
// beyond the CPUs only queue behind each other.

#include <optional>
#include <string_view>

namespace kivo::config {

// The CPUs a quota allows, rounded up, from a cgroup v2 "cpu.max" text ("200000 100000"); nullopt
// for "max" (no quota) or a text that does not parse.
std::optional<int> CpusFromQuota(std::string_view cpuMax);

// The affinity mask's CPUs, at most the cgroup quota's (v2, else v1), at least 1.
int UsableCpus();

}  // namespace kivo::config

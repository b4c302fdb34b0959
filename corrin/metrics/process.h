#pragma once

// The process's own figures as Prometheus names them (process_resident_memory_bytes,
// process_open_fds, process_start_time_seconds), and the build's version and commit as
// kivo_build_info, each read from /proc or the build at every scrape. Linux only.

#include "corrin/metrics/metrics.h"

namespace kivo::metrics {

// A source of the process figures; the start time is read once, when the source is made.
Source ProcessSource();

// kivo_build_info{version, commit} with the value 1.
Source BuildInfoSource();

}  // namespace kivo::metrics

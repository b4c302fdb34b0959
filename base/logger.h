#pragma once

// The process-wide logger: every line goes to standard error as "YYYY/MM/DD HH:MM:SS message" in
// local time, written with a single write so lines from several threads never interleave. A
// message is always one line: its control characters are escaped (base::EscapeControl), one
// trailing line feed aside.
// Thread-safe; needs no set-up.

#include <string>
#include <string_view>

namespace kivo::base {

void Log(std::string_view message);
// Logs the line and ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

// The line Log would write for message at the given Unix time in seconds (for tests).
std::string FormatLogLine(long long unixSeconds, std::string_view message);

}  // namespace kivo::base

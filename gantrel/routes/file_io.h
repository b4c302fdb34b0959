#pragma once

// Whole-file reads and crash-safe replacement of files, for the gateway configuration and the
// snapshot file.

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kivo::gantrel {

// The file's bytes, or "open <path>: ..." / "read <path>: ...".
base::Result<std::string> readWholeFile(const std::string& path);

// Replaces path with content so that a crash never leaves it half written: the text goes into a
// new file beside it, is synced, and is renamed over path. An existing file's permission bits are
// kept; a new file gets newMode (less the umask).
base::Status replaceFile(const std::string& path, const std::string& content, mode_t newMode);

}  // namespace kivo::gantrel

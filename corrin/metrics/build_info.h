#pragma once

// The version and commit corrin was built from, written into a generated file at every build:
// `git describe --tags --always --dirty` and the commit's hash, or the configured version and
// "unknown" when the sources are not a git checkout.

#include <string_view>

namespace kivo::metrics {

std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace kivo::metrics

/*
 * Looks up a setting in the process environment and returns it as an owned copy.
 */
#include "base/env.h"

#include <cstdlib>

namespace kivo::base {

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace kivo::base

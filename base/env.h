#pragma once

#include <string>
#include <string_view>

namespace kivo::base {

// The value of the environment variable name, or fallback when it is unset or set to "".
std::string envOr(const char* name, std::string_view fallback);

}  // namespace kivo::base

#pragma once

// Random identifiers from the operating system's cryptographic source.

#include <cstddef>
#include <string>

namespace kivo::base {

// n random bytes as 2n lowercase hexadecimal digits, high half first.
std::string RandomHex(std::size_t bytes);
// A record or call id: 16 lowercase hex digits from 8 random bytes.
inline std::string newID() { return RandomHex(8); }
// A session token: 32 lowercase hex digits from 16 random bytes.
inline std::string NewToken() { return RandomHex(16); }

}  // namespace kivo::base

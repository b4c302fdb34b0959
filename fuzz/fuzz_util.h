#pragma once

// What the fuzz targets share: a check that ends the run with a message when a property of the
// code under test does not hold (libFuzzer then keeps the input as a crash).

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kivo::fuzz {

inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kivo::fuzz

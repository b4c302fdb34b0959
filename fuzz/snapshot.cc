// The snapshot file loader: the input is the file. A snapshot that loads must save and load
// again unchanged.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "gantrel/routes/routes.h"

using namespace kivo;

namespace {

// One checkout directory for the whole run, removed at exit.
struct Checkout {
  std::string dir;
  Checkout() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-fuzz-snapshot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::filesystem::create_directories(dir + "/.kivo");
  }
  ~Checkout() { std::filesystem::remove_all(dir); }
};

const std::string& checkout() {
  static const Checkout c;
  return c.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = checkout();
  {
    std::ofstream out(gantrel::snapshotPath(dir), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = gantrel::loadSnapshot(dir);
  if (!loaded) return 0;
  fuzz::Check(gantrel::saveSnapshot(dir, *loaded).has_value(), "a loaded snapshot saves");
  auto again = gantrel::loadSnapshot(dir);
  fuzz::Check(again.has_value() && *again == *loaded, "a saved snapshot loads unchanged");
  return 0;
}

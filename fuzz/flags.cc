// The command-line flag parser: arguments are the input cut at NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "fuzz/fuzz_util.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each pass takes the bytes up to the next NUL, so "a\0\0b" gives "a", "" and "b". A trailing
  // NUL adds no empty argument, because the loop ends once the text is used up; empty input gives
  // no arguments.
  while (!text.empty()) {
    auto end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }

  std::string addr = ":8080", name;
  bool verbose = false, dry = true;
  std::int64_t port = 8080, count = 0;
  base::FlagSet flags("fuzz");
  flags.String("addr", &addr, "listen address");
  flags.String("name", &name, "a name");
  flags.Bool("v", &verbose, "verbose");
  flags.Bool("dry-run", &dry, "dry run");
  flags.Int("port", &port, "port");
  flags.Int("n", &count, "count");
  auto result = flags.Parse(args);
  // Only the count is compared, so this does not check which arguments were left over or in what
  // order.
  fuzz::Check(result.remaining.size() <= args.size(), "the remaining arguments are arguments");
  if (result.outcome != base::FlagSet::Outcome::kOk) {
    fuzz::Check(!result.output.empty(), "help and errors print something");
  }
  return 0;
}

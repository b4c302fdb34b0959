// The engine's multiplexed log stream: the lines must not depend on where the bytes are split,
// and no line may be empty or hold a line feed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "agentlib/deployer/log_demux.h"
#include "fuzz/fuzz_util.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The split points come first, the stream is what remains.
  std::vector<std::size_t> cuts;
  for (int n = in.ConsumeIntegralInRange(0, 16); n > 0; --n) {
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  }
  std::string stream = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> whole, pieces;
  deployer::LogDemux a([&whole](std::string line) { whole.push_back(std::move(line)); });
  a.Feed(stream);
  deployer::LogDemux b([&pieces](std::string line) { pieces.push_back(std::move(line)); });
  std::string_view rest = stream;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, rest.size());
    b.Feed(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  b.Feed(rest);

  fuzz::Check(whole == pieces, "lines do not depend on how the stream is split");
  for (const auto& line : whole) {
    fuzz::Check(!line.empty() && line.find('\n') == std::string::npos, "lines are whole lines");
  }
  return 0;
}

// The gateway configuration text: parseRouteValues and patchConfig with overrides and defaults
// drawn from the input. A patch keeps every line it does not rewrite, and the rewritten entries
// read back as the values the overrides asked for.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_util.h"
#include "gantrel/routes/routes.h"

using namespace kivo;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<protocol::RouteOverride> overrides;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    protocol::RouteOverride o;
    o.key = in.ConsumeRandomLengthString(16);
    o.value = in.ConsumeRandomLengthString(32);
    o.targetOcp = in.ConsumeBool();
    overrides.push_back(std::move(o));
  }
  gantrel::RouteValues defaults;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    // Defaults are values read from a configuration line: no quote or line feed.
    std::string key = in.ConsumeRandomLengthString(16);
    std::string value = in.ConsumeRandomLengthString(32);
    std::erase_if(value, [](char c) { return c == '\'' || c == '\n'; });
    defaults[key] = value;
  }
  std::string text = in.ConsumeRemainingBytesAsString();

  gantrel::RouteValues before = gantrel::parseRouteValues(text);
  auto unchanged = gantrel::patchConfig(text, {}, defaults);
  fuzz::Check(unchanged.has_value() && *unchanged == text, "no overrides leave the text as it is");

  auto patched = gantrel::patchConfig(text, overrides, defaults);
  if (!patched) return 0;
  fuzz::Check(lines(*patched).size() == lines(text).size(), "a patch keeps the number of lines");

  std::map<std::string, const protocol::RouteOverride*> byKey;
  for (const auto& o : overrides) byKey[o.key] = &o;
  gantrel::RouteValues after = gantrel::parseRouteValues(*patched);
  fuzz::Check(after.size() == before.size(), "a patch keeps every entry");
  for (const auto& [key, value] : before) {
    auto it = byKey.find(key);
    std::string want = value;
    if (it != byKey.end()) {
      want = it->second->value;
      if (it->second->targetOcp) {
        auto def = defaults.find(key);
        // A line keeps its own value when the defaults have none for its key.
        want = def != defaults.end() ? def->second : value;
      }
    }
    fuzz::Check(after[key] == want, "an entry reads back as the value it was given");
  }
  return 0;
}

// The store's record decoders, which read the API's request bodies: one JSON value into each kind
// of record. A record that decodes must come back unchanged from its own JSON form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "corrin/store/records.h"
#include "fuzz/fuzz_util.h"

using namespace kivo;

namespace {

template <class Record, class Decode>
void roundTrip(const boost::json::value& v, Decode decode, std::string_view what) {
  auto record = decode(v);
  if (!record) return;
  auto back = decode(boost::json::value(store::ToJSON(*record)));
  fuzz::Check(back.has_value() && *back == *record, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::json::ParseOne(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  roundTrip<store::Deployment>(*value, store::DeploymentFromJSON, "deployment round trip");
  roundTrip<store::Sandbox>(*value, store::SandboxFromJSON, "sandbox round trip");
  roundTrip<store::Template>(*value, store::TemplateFromJSON, "template round trip");
  roundTrip<store::Environment>(*value, store::EnvironmentFromJSON, "environment round trip");
  roundTrip<store::Route>(*value, store::RouteFromJSON, "route round trip");
  return 0;
}

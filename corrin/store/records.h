#pragma once

// The records corrin keeps, passed by value into and out of the Store. They double as the API's
// JSON bodies: ToJSON writes each in its wire form (members in order, the listed omissions), and
// the decoders read a JSON value strictly into a fresh record (unknown members ignored, a member of
// the wrong type an error; see base/json.h).
//
// A list or table that may be absent is a std::optional: absent is written as null, an empty one as
// [] or {}. A record read from the store has absent services when it has none. Every member has a
// default, so designated initializers may name only the members they set.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace kivo::store {

namespace bj = boost::json;

inline constexpr const char* kStateQueued = "QUEUED";

// One run of one branch of one repository on an agent machine.
struct Deployment {
  std::string id{};
  std::string sandboxId{};  // empty outside any sandbox; left out of JSON when empty
  std::string repository{};
  std::string branch{};
  std::string user{};
  std::string state{};
  std::string containerId{};  // never written by the store; left out of JSON when empty
  int hostPort = 0;         // 0 when none; left out of JSON when 0
  std::int64_t startedAt = 0;
  std::int64_t completedAt = 0;  // 0 until stopped; left out of JSON when 0

  bool operator==(const Deployment&) const = default;
};

// One stage report of a deployment (a row of progress).
struct Progress {
  std::string deploymentId{};
  std::string stage{};
  bool ok = false;
  std::int64_t at = 0;

  bool operator==(const Progress&) const = default;
};

// One pipeline stage of a deployment as its progress events told it: when it started and ended,
// and the failure's text when it failed.
struct DeploymentStage {
  std::string stage{};
  std::int64_t startedAt = 0;   // server clock
  std::int64_t finishedAt = 0;  // 0 while the stage runs; left out of JSON when 0
  bool ok = false;              // true only once the stage finished successfully
  std::string error{};          // the failure's text; in JSON only for a failed stage

  bool failed() const { return finishedAt != 0 && !ok; }
  bool operator==(const DeploymentStage&) const = default;
};

struct SandboxService {
  std::string id{};
  std::string sandboxId{};
  std::string repo{};
  std::string branch{};  // left out of JSON when empty
  std::string envId{};   // left out of JSON when empty
  int hostPort = 0;    // left out of JSON when 0
  bool useOcp = false;

  bool operator==(const SandboxService&) const = default;
};

struct Sandbox {
  std::string id{};
  std::string name{};
  std::string gatewayBranch{};  // left out of JSON when empty
  std::string gatewayEnvId{};   // left out of JSON when empty
  int gatewayHostPort = 0;    // left out of JSON when 0
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::vector<SandboxService>> services{};  // ordered by repo when read

  bool operator==(const Sandbox&) const = default;
};

struct TemplateService {
  std::string id{};
  std::string templateId{};
  std::string repo{};
  std::string branch{};  // left out of JSON when empty
  std::string envId{};   // left out of JSON when empty
  int hostPort = 0;    // left out of JSON when 0
  bool useOcp = false;

  bool operator==(const TemplateService&) const = default;
};

struct Template {
  std::string id{};
  std::string name{};
  std::string gatewayBranch{};  // left out of JSON when empty
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::vector<TemplateService>> services{};  // ordered by repo when read

  bool operator==(const Template&) const = default;
};

// A named table of environment variables.
struct Environment {
  std::string id{};
  std::string name{};
  std::optional<std::map<std::string, std::string>> values{};
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  bool operator==(const Environment&) const = default;
};

// One gateway route override of a sandbox, as last pushed.
struct Route {
  std::string id{};
  std::string sandboxId{};
  std::string key{};
  std::string value{};
  bool targetOcp = false;

  bool operator==(const Route&) const = default;
};

bj::object ToJSON(const Deployment& d);
bj::object ToJSON(const DeploymentStage& s);
bj::object ToJSON(const SandboxService& s);
bj::object ToJSON(const Sandbox& s);
bj::object ToJSON(const TemplateService& s);
bj::object ToJSON(const Template& t);
bj::object ToJSON(const Environment& e);
bj::object ToJSON(const Route& r);

// A list of records as a JSON array ([] when empty).
template <class Record>
bj::array ToJSONArray(const std::vector<Record>& records) {
  bj::array out;
  out.reserve(records.size());
  for (const auto& record : records) out.emplace_back(ToJSON(record));
  return out;
}

// Whole-record decoders: v must be an object or null (null gives an empty record).
base::Result<Deployment> DeploymentFromJSON(const bj::value& v);
base::Result<Sandbox> SandboxFromJSON(const bj::value& v);
base::Result<Template> TemplateFromJSON(const bj::value& v);
base::Result<Environment> EnvironmentFromJSON(const bj::value& v);
base::Result<Route> RouteFromJSON(const bj::value& v);

// Member decoders for request records of their own (use with ObjectDecoder::Custom). path names
// the member in error texts ("sandboxReq.services"). null makes the list or table absent; an array
// or object, even an empty one, makes it present.
base::Status DecodeSandboxServices(const bj::value& v, const std::string& path,
                                   std::optional<std::vector<SandboxService>>& out);
base::Status DecodeTemplateServices(const bj::value& v, const std::string& path,
                                    std::optional<std::vector<TemplateService>>& out);
base::Status DecodeRoutes(const bj::value& v, const std::string& path, std::vector<Route>& out);
base::Status DecodeValues(const bj::value& v, const std::string& path,
                          std::optional<std::map<std::string, std::string>>& out);

}  // namespace kivo::store

/*
 * Converts store records to JSON objects and back. On the way out, members are emplaced one after
 * another, so the order of the calls is the order on the wire. On the way in, an ObjectDecoder is
 * bound to the fields of a fresh record, and decodeWith runs it and moves the record out on
 * success. The decoder writes through those bindings, so the record must stay in place and alive
 * until decoding has finished. Sandbox and template services share their code and differ in the
 * name of the parent member.
 */
#include "corrin/store/records.h"

#include "base/json.h"

namespace kivo::store {

namespace {

using base::json::ObjectDecoder;

// Skipping the member loses nothing on a round trip: a decoder leaves a missing member at the
// fresh record's default, which is the empty string.
void putText(bj::object& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.emplace(key, value);
}

// Zero alone is dropped; a negative value is still written.
void putInt(bj::object& out, std::string_view key, std::int64_t value) {
  if (value != 0) out.emplace(key, value);
}

// The parent's id comes in as an argument because its field has a different name in each service
// type. repo and useOcp are written even when empty or false, unlike the optional members between
// them.
template <class Service>
bj::object serviceJSON(const Service& s, std::string_view parentKey, const std::string& parent) {
  bj::object out;
  out.emplace("id", s.id);
  out.emplace(parentKey, parent);
  out.emplace("repo", s.repo);
  putText(out, "branch", s.branch);
  putText(out, "envId", s.envId);
  putInt(out, "hostPort", s.hostPort);
  out.emplace("useOcp", s.useOcp);
  return out;
}

template <class Service>
bj::value servicesJSON(const std::optional<std::vector<Service>>& services) {
  // nullptr becomes a JSON null, so the caller still writes the member and a reader can tell an
  // absent list from an empty one.
  if (!services) return nullptr;
  return ToJSONArray(*services);
}

// The member fields of a service; parentKey is "sandboxId" or "templateId".
template <class Service>
ObjectDecoder& bindService(ObjectDecoder& d, Service& s, std::string_view parentKey,
                           std::string& parent) {
  return d.Str("id", s.id)
      .Str(parentKey, parent)
      .Str("repo", s.repo)
      .Str("branch", s.branch)
      .Str("envId", s.envId)
      .Int("hostPort", s.hostPort)
      .Bool("useOcp", s.useOcp);
}

// The returned decoder refers to s, so use it before s is moved or destroyed. This overload and
// the next let decodeServices choose the right binding from the element type.
ObjectDecoder serviceDecoder(SandboxService& s) {
  ObjectDecoder d("store.SandboxService");
  bindService(d, s, "sandboxId", s.sandboxId);
  return d;
}

ObjectDecoder serviceDecoder(TemplateService& s) {
  ObjectDecoder d("store.TemplateService");
  bindService(d, s, "templateId", s.templateId);
  return d;
}

// Shared by RouteFromJSON and DecodeRoutes, so a single route and a route in a list follow the
// same rules. The result is tied to r.
ObjectDecoder routeDecoder(Route& r) {
  ObjectDecoder d("store.Route");
  d.Str("id", r.id)
      .Str("sandboxId", r.sandboxId)
      .Str("key", r.key)
      .Str("value", r.value)
      .Bool("targetOcp", r.targetOcp);
  return d;
}

// Decodes a list into out. null succeeds and makes it absent; an array replaces it, even when an
// element fails; a value of another type leaves it as it was. Callers must therefore look at the
// status before they use out. elemType is the element's name in error texts, as in
// "[]store.SandboxService".
template <class Service>
base::Status decodeServices(const bj::value& v, const std::string& path, std::string_view elemType,
                            std::optional<std::vector<Service>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::vector<Service> items;
  auto status = base::json::DecodeList(v, path, elemType,
                                       [&items](const bj::value& item, const std::string& p) {
                                         // A fresh element each time, so members missing from one
                                         // item cannot inherit values from the item before.
                                         Service s;
                                         auto st = serviceDecoder(s).Decode(item, p);
                                         // The element is stored before its status is returned, so
                                         // a failing one stays in the list with whatever was
                                         // decoded. Moving s is fine here because its temporary
                                         // decoder is already done.
                                         items.push_back(std::move(s));
                                         return st;
                                       });
  if (v.is_array()) out = std::move(items);
  return status;
}

// d must already be bound to this same record. Decode fills it through d, and only then is it
// moved from; the explicit std::move is needed because record is a reference and would otherwise
// be copied. After a failure the partly filled record is not handed out.
template <class Record>
base::Result<Record> decodeWith(const bj::value& v, const ObjectDecoder& d, Record& record) {
  if (auto status = d.Decode(v); !status) return base::Fail(status.error());
  return std::move(record);
}

}  // namespace

// The members written with plain emplace appear even when empty or zero. A new deployment without
// sandbox, container or port becomes
// {"id":"d","repository":"r","branch":"b","user":"u","state":"QUEUED","startedAt":3}.
bj::object ToJSON(const Deployment& d) {
  bj::object out;
  out.emplace("id", d.id);
  putText(out, "sandboxId", d.sandboxId);
  out.emplace("repository", d.repository);
  out.emplace("branch", d.branch);
  out.emplace("user", d.user);
  out.emplace("state", d.state);
  putText(out, "containerId", d.containerId);
  putInt(out, "hostPort", d.hostPort);
  out.emplace("startedAt", d.startedAt);
  putInt(out, "completedAt", d.completedAt);
  return out;
}

bj::object ToJSON(const DeploymentStage& s) {
  bj::object out;
  out.emplace("stage", s.stage);
  out.emplace("startedAt", s.startedAt);
  putInt(out, "finishedAt", s.finishedAt);
  out.emplace("ok", s.ok);
  // A running stage also has ok false, so ok alone does not mean failure: with finishedAt 0 both
  // finishedAt and error are left out. A failed stage carries error even when its text is empty.
  if (s.failed()) out.emplace("error", s.error);
  return out;
}

bj::object ToJSON(const SandboxService& s) { return serviceJSON(s, "sandboxId", s.sandboxId); }

bj::object ToJSON(const Sandbox& s) {
  bj::object out;
  out.emplace("id", s.id);
  out.emplace("name", s.name);
  putText(out, "gatewayBranch", s.gatewayBranch);
  putText(out, "gatewayEnvId", s.gatewayEnvId);
  putInt(out, "gatewayHostPort", s.gatewayHostPort);
  out.emplace("createdAt", s.createdAt);
  out.emplace("updatedAt", s.updatedAt);
  out.emplace("services", servicesJSON(s.services));
  return out;
}

bj::object ToJSON(const TemplateService& s) { return serviceJSON(s, "templateId", s.templateId); }

bj::object ToJSON(const Template& t) {
  bj::object out;
  out.emplace("id", t.id);
  out.emplace("name", t.name);
  putText(out, "gatewayBranch", t.gatewayBranch);
  out.emplace("createdAt", t.createdAt);
  out.emplace("updatedAt", t.updatedAt);
  out.emplace("services", servicesJSON(t.services));
  return out;
}

bj::object ToJSON(const Environment& e) {
  bj::object out;
  out.emplace("id", e.id);
  out.emplace("name", e.name);
  // An empty table goes through FromMap and stays an object, while an absent one becomes null, so
  // DecodeValues can restore the same state.
  if (e.values) {
    out.emplace("values", base::json::FromMap(*e.values));
  } else {
    out.emplace("values", nullptr);
  }
  out.emplace("createdAt", e.createdAt);
  out.emplace("updatedAt", e.updatedAt);
  return out;
}

// No member is left out here: a route with an empty value still carries "value":"".
bj::object ToJSON(const Route& r) {
  bj::object out;
  out.emplace("id", r.id);
  out.emplace("sandboxId", r.sandboxId);
  out.emplace("key", r.key);
  out.emplace("value", r.value);
  out.emplace("targetOcp", r.targetOcp);
  return out;
}

base::Status DecodeSandboxServices(const bj::value& v, const std::string& path,
                                   std::optional<std::vector<SandboxService>>& out) {
  return decodeServices(v, path, "store.SandboxService", out);
}

base::Status DecodeTemplateServices(const bj::value& v, const std::string& path,
                                    std::optional<std::vector<TemplateService>>& out) {
  return decodeServices(v, path, "store.TemplateService", out);
}

// The target is a plain vector, so null cannot mean absent and gives an empty list instead.
// Previous content is replaced by null or an array, and kept for a value of another type, which is
// an error.
base::Status DecodeRoutes(const bj::value& v, const std::string& path, std::vector<Route>& out) {
  std::vector<Route> items;
  auto status = base::json::DecodeList(v, path, "store.Route",
                                       [&items](const bj::value& item, const std::string& p) {
                                         Route r;
                                         auto st = routeDecoder(r).Decode(item, p);
                                         items.push_back(std::move(r));
                                         return st;
                                       });
  if (v.is_null() || v.is_array()) out = std::move(items);
  return status;
}

base::Status DecodeValues(const bj::value& v, const std::string& path,
                          std::optional<std::map<std::string, std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Starts from what out already holds, so a member given twice is merged: {"a":"1"} followed by
  // {"b":"2"} leaves both keys. Lists differ, since a later array replaces the earlier one.
  std::map<std::string, std::string> table = out.value_or(std::map<std::string, std::string>{});
  auto status = base::json::DecodeStrMap(v, path, table);
  // An object's entries are taken over even when one of them failed, so the status decides whether
  // out may be used.
  if (v.is_object()) out = std::move(table);
  return status;
}

// Members missing from v keep the defaults of d, so a caller that requires an id or a branch has
// to check for it afterwards.
base::Result<Deployment> DeploymentFromJSON(const bj::value& v) {
  Deployment d;
  ObjectDecoder dec("store.Deployment");
  dec.Str("id", d.id)
      .Str("sandboxId", d.sandboxId)
      .Str("repository", d.repository)
      .Str("branch", d.branch)
      .Str("user", d.user)
      .Str("state", d.state)
      .Str("containerId", d.containerId)
      .Int("hostPort", d.hostPort)
      .Int("startedAt", d.startedAt)
      .Int("completedAt", d.completedAt);
  return decodeWith(v, dec, d);
}

base::Result<Sandbox> SandboxFromJSON(const bj::value& v) {
  Sandbox s;
  ObjectDecoder dec("store.Sandbox");
  dec.Str("id", s.id)
      .Str("name", s.name)
      .Str("gatewayBranch", s.gatewayBranch)
      .Str("gatewayEnvId", s.gatewayEnvId)
      .Int("gatewayHostPort", s.gatewayHostPort)
      .Int("createdAt", s.createdAt)
      .Int("updatedAt", s.updatedAt)
      .Custom("services", [&s](const bj::value& m, const std::string& path) {
        return DecodeSandboxServices(m, path, s.services);
      });
  return decodeWith(v, dec, s);
}

base::Result<Template> TemplateFromJSON(const bj::value& v) {
  Template t;
  ObjectDecoder dec("store.Template");
  dec.Str("id", t.id)
      .Str("name", t.name)
      .Str("gatewayBranch", t.gatewayBranch)
      .Int("createdAt", t.createdAt)
      .Int("updatedAt", t.updatedAt)
      .Custom("services", [&t](const bj::value& m, const std::string& path) {
        return DecodeTemplateServices(m, path, t.services);
      });
  return decodeWith(v, dec, t);
}

base::Result<Environment> EnvironmentFromJSON(const bj::value& v) {
  Environment e;
  ObjectDecoder dec("store.Environment");
  dec.Str("id", e.id)
      .Str("name", e.name)
      .Custom("values",
              [&e](const bj::value& m, const std::string& path) { return DecodeValues(m, path, e.values); })
      .Int("createdAt", e.createdAt)
      .Int("updatedAt", e.updatedAt);
  return decodeWith(v, dec, e);
}

base::Result<Route> RouteFromJSON(const bj::value& v) {
  Route r;
  // The temporary decoder lives until the end of this statement, and r is passed by reference, so
  // it is moved from only after decoding.
  return decodeWith(v, routeDecoder(r), r);
}

}  // namespace kivo::store

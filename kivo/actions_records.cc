// Sandboxes, templates, environments, routes, agents, repositories and branches.

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "kivo/actions.h"
#include "kivo/json_fields.h"
#include "kivo/render.h"
#include "kivo/url_query.h"

namespace kivo::cli {
namespace {

namespace bj = boost::json;

// Returns an array member by reference, so that callers can loop without a copy. The result lives
// inside v and is valid only as long as v is. A value that is not an object, a missing key and a
// member of another type all give the shared empty array, which is static because a reference to
// it leaves the function.
const bj::array& listOf(const bj::value& v, const char* key) {
  static const bj::array kEmpty;
  // get_object does not check the type, so this test has to come before it.
  if (!v.is_object()) return kEmpty;
  auto* m = v.get_object().if_contains(key);
  return m && m->is_array() ? m->get_array() : kEmpty;
}

// Both pointers refer to string literals, so a copy of the struct stays valid for the whole run.
struct KindInfo {
  const char* word;        // "sandbox"
  const char* collection;  // "/api/sandboxes"
};

// Ties each kind to its noun in messages and to its API path. A new kind needs a case here, or
// requests for it would go to an empty path.
KindInfo info(RecordKind kind) {
  switch (kind) {
    case RecordKind::kSandbox: return {"sandbox", "/api/sandboxes"};
    case RecordKind::kTemplate: return {"template", "/api/templates"};
    case RecordKind::kEnvironment: return {"environment", "/api/environments"};
  }
  return {"", ""};
}

// The id becomes one segment of the URL path, hence the escaping. For example, id s1 of a sandbox
// gives /api/sandboxes/s1.
std::string byId(RecordKind kind, const std::string& id) { return std::string(info(kind).collection) + "/" + PathEscape(id); }

// "payment@main:9100 (env 1234…, ocp)" for a table cell.
std::string serviceSummary(const bj::value& s) {
  // Only the repo, the branch and the port go into the text. A missing branch or a port of 0 drops
  // its separator too, so repo payment with port 9100 and no branch reads "payment:9100".
  std::string text = TextOf(s, "repo");
  if (auto branch = TextOf(s, "branch"); !branch.empty()) text += "@" + branch;
  if (auto port = IntOf(s, "hostPort"); port > 0) text += ":" + std::to_string(port);
  return text;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  // The separator goes in front of a part once there is text before it, so none trails: {"A", "B"}
  // with "," gives "A,B".
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

void writeRecordList(Ctx& ctx, RecordKind kind, const bj::value& list) {
  // The clock is read once, so the ages in all rows are measured from the same instant.
  std::int64_t now = NowMs();
  // Environments have no gateway or services columns. Their row lists just the names of the
  // variables; the values are printed by writeRecord.
  if (kind == RecordKind::kEnvironment) {
    Table table({"ID", "NAME", "VARIABLES", "UPDATED"});
    for (const auto& e : list.as_array()) {
      std::vector<std::string> keys;
      // Unlike as_object, which throws on a wrong type, get_object is unchecked, so is_object
      // guards it here.
      if (auto* values = e.as_object().if_contains("values"); values && values->is_object()) {
        for (const auto& member : values->get_object()) keys.emplace_back(member.key());
      }
      table.Add({TextOf(e, "id"), TextOf(e, "name"), keys.empty() ? "-" : joined(keys, ","),
                 FormatAge(now, IntOf(e, "updatedAt")) + " ago"});
    }
    table.Write(ctx.out, ctx.style());
    return;
  }
  Table table({"ID", "NAME", "GATEWAY", "SERVICES", "UPDATED"});
  for (const auto& r : list.as_array()) {
    std::vector<std::string> services;
    for (const auto& s : listOf(r, "services")) services.push_back(serviceSummary(s));
    std::string gateway = TextOf(r, "gatewayBranch");
    table.Add({TextOf(r, "id"), TextOf(r, "name"), gateway.empty() ? "-" : gateway,
               services.empty() ? "-" : joined(services, " "), FormatAge(now, IntOf(r, "updatedAt")) + " ago"});
  }
  table.Write(ctx.out, ctx.style());
}

// Prints one record in full: first a block of name and value rows, then either the variables of an
// environment or a table of services.
void writeRecord(Ctx& ctx, RecordKind kind, const bj::value& r) {
  const Style& style = ctx.style();
  Table fields({"", ""});
  // Rows with an empty value are left out, so one list of fields serves all kinds: an environment
  // without a gateway branch shows no row for it.
  auto row = [&](const char* name, const std::string& value) {
    if (!value.empty()) fields.Add({style.Dim(name), value});
  };
  row("id", TextOf(r, "id"));
  row("name", TextOf(r, "name"));
  row("gateway branch", TextOf(r, "gatewayBranch"));
  row("gateway env", TextOf(r, "gatewayEnvId"));
  // A port that is zero or negative counts as not set and gets no row.
  if (auto port = IntOf(r, "gatewayHostPort"); port > 0) row("gateway port", std::to_string(port));
  fields.Write(ctx.out, style);
  if (kind == RecordKind::kEnvironment) {
    if (auto* values = r.as_object().if_contains("values"); values && values->is_object()) {
      for (const auto& member : values->get_object()) {
        // A value that is not a JSON string prints as empty, which leaves "KEY=" on the line.
        std::string value = member.value().is_string() ? std::string(member.value().get_string()) : "";
        ctx.out << "  " << std::string(member.key()) << "=" << value << "\n";
      }
    }
    return;
  }
  const auto& services = listOf(r, "services");
  // Returning here avoids a blank line and a table header with no rows under it.
  if (services.empty()) return;
  Table table({"REPO", "BRANCH", "ENV", "PORT", "OCP", "SERVICE ID"});
  for (const auto& s : services) {
    auto port = IntOf(s, "hostPort");
    std::string env = TextOf(s, "envId");
    table.Add({TextOf(s, "repo"), TextOf(s, "branch"), env.empty() ? "-" : env, port > 0 ? std::to_string(port) : "-",
               BoolOf(s, "useOcp") ? "yes" : "no", TextOf(s, "id")});
  }
  ctx.out << "\n";
  table.Write(ctx.out, style);
}

// The JSON of --file ("-" for standard input).
base::Result<bj::value> readFileJSON(const std::string& file) {
  std::string text;
  if (file == "-") {
    auto in = ReadStdin();
    if (!in) return std::unexpected(in.error());
    text = *in;
  } else {
    std::ifstream in(file, std::ios::binary);
    // errno is read right after the failed open, before another call can overwrite it.
    if (!in) return base::Fail(base::PathError("open", file, errno));
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  auto value = base::json::ParseOne(text);
  if (!value) return base::Fail(base::Error::Wrap(file == "-" ? "standard input" : file, value.error()));
  if (!value->is_object()) return base::Fail((file == "-" ? std::string("standard input") : file) + ": not a JSON object");
  return value;
}

// Applies the options to a record's JSON; an error is a usage error.
base::Status applyOptions(RecordKind kind, const RecordOptions& options, bj::object& record) {
  if (options.name) record["name"] = *options.name;
  if (kind == RecordKind::kEnvironment) {
    auto set = ParsePairs(options.values);
    if (!set) return std::unexpected(set.error());
    bj::object values;
    // The edit starts from a copy of the old variables. If "values" is missing or is not an
    // object, it starts from an empty set.
    if (auto* old = record.if_contains("values"); old && old->is_object()) values = old->get_object();
    // Removal comes before setting, so a key named in both ends up set: {A:1, B:2} with A unset
    // and A=3 given becomes A:3 and B:2.
    for (const auto& key : options.unset) values.erase(key);
    for (const auto& [key, value] : *set) values[key] = value;
    record["values"] = std::move(values);
    // The gateway and service options below are handled for sandboxes and templates only.
    return {};
  }
  if (options.gatewayBranch) record["gatewayBranch"] = *options.gatewayBranch;
  if (kind == RecordKind::kSandbox) {
    if (options.gatewayEnv) record["gatewayEnvId"] = *options.gatewayEnv;
    if (options.gatewayPort) record["gatewayHostPort"] = *options.gatewayPort;
  } else if (options.gatewayEnv || options.gatewayPort) {
    return base::Fail("a template has no gateway environment or port");
  }
  // Given services replace the whole stored list; they are not merged into it. With no service
  // option the list stays as it is.
  if (!options.services.empty()) {
    bj::array services;
    for (const auto& spec : options.services) {
      auto service = ParseService(spec);
      if (!service) return std::unexpected(service.error());
      services.emplace_back(std::move(*service));
    }
    record["services"] = std::move(services);
  }
  return {};
}

// For mistakes in the arguments. It returns kExitUsage, while request and file errors go through
// ctx.Fail.
int usage(Ctx& ctx, const base::Error& error) {
  ctx.err << "kivo: " << error.message() << "\n";
  return kExitUsage;
}

}  // namespace

// Splits at the first '=', so "B=x=y" gives B the value "x=y" and "A=" gives A an empty one. A
// pair without '=' or with an empty key fails the whole call. When a key repeats, the last value
// wins.
base::Result<std::map<std::string, std::string>> ParsePairs(const std::vector<std::string>& pairs) {
  std::map<std::string, std::string> table;
  for (const auto& pair : pairs) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return base::Fail("want KEY=VALUE, not " + base::Quote(pair));
    table[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return table;
}

// Turns a comma-separated spec into the JSON of one service. "payment,port=9100,env=e1,ocp"
// becomes repo "payment", hostPort 9100, envId "e1" and useOcp true. Fields that are not named are
// left out of the object, and a repeated field keeps its last value.
base::Result<bj::object> ParseService(const std::string& spec) {
  bj::object service;
  bool first = true;
  for (const auto& part : base::Split(spec, ',')) {
    auto eq = part.find('=');
    std::string key = eq == std::string::npos ? part : part.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    // A bare first part is short for the repo. "ocp" is the exception, since it is a flag that may
    // stand alone: "ocp,repo=payment" is valid, and a repo called ocp has to be written
    // "repo=ocp".
    if (first && eq == std::string::npos && key != "ocp") {
      key = "repo";
      value = part;
    }
    first = false;
    if (key == "repo" || key == "branch" || key == "id") {
      service[key] = value;
    } else if (key == "env") {
      service["envId"] = value;
    } else if (key == "port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The end pointer must reach the terminator, so "91x" is refused. A number too large for
      // long is clamped by strtol to its limit and therefore fails the range test as well. Port 0
      // is accepted, and the tables show it as no port.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        return base::Fail("bad port " + base::Quote(value) + " in service " + base::Quote(spec));
      }
      service["hostPort"] = port;
    } else if (key == "ocp") {
      if (value != "" && value != "true" && value != "false") {
        return base::Fail("ocp takes true or false in service " + base::Quote(spec));
      }
      // A bare "ocp" has an empty value and counts as true; only an explicit "false" turns it off.
      service["useOcp"] = value != "false";
    } else {
      return base::Fail("unknown service field " + base::Quote(key) + " (repo, branch, env, port, ocp, id)");
    }
  }
  // Checked after the loop because the repo may stand at any position. "repo=" fails here too, as
  // its value is empty.
  if (TextOf(service, "repo").empty()) return base::Fail("service " + base::Quote(spec) + " names no repo");
  return service;
}

// Builds one route object per pair, in the order given, and stops at the first malformed pair.
// Repeated keys are kept as separate entries.
base::Result<bj::array> ParseRoutes(const std::string& sandbox, const std::vector<std::string>& pairs) {
  bj::array routes;
  for (const auto& pair : pairs) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return base::Fail("want key=value or key=@default, not " + base::Quote(pair));
    std::string value = pair.substr(eq + 1);
    // "@default" is a marker and is not sent as text: the route gets an empty value and targetOcp
    // true. Routes turns that flag back into "@default" for display.
    bool toDefault = value == "@default";
    routes.emplace_back(bj::object{{"sandboxId", sandbox},
                                   {"key", pair.substr(0, eq)},
                                   {"value", toDefault ? "" : value},
                                   {"targetOcp", toDefault}});
  }
  return routes;
}

// The other commands here follow the same pattern: get the API client, run one coroutine through
// ctx.Run, and let its result be the exit code. JSON mode prints the reply itself in place of the
// table.
int ListRecords(Ctx& ctx, RecordKind kind) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  // The coroutine reaches api, ctx and kind by reference through this closure, so they must stay
  // in scope until ctx.Run returns.
  auto task = [&]() -> asio::awaitable<int> {
    auto list = co_await (*api)->Call(Verb::get, info(kind).collection);
    if (!list) co_return ctx.Fail(list.error());
    if (ctx.json()) {
      ctx.WriteJSON(*list);
    } else {
      writeRecordList(ctx, kind, *list);
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int ShowRecord(Ctx& ctx, RecordKind kind, const std::string& id) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    auto record = co_await (*api)->Call(Verb::get, byId(kind, id));
    if (!record) co_return ctx.Fail(record.error());
    if (ctx.json()) {
      ctx.WriteJSON(*record);
    } else {
      writeRecord(ctx, kind, *record);
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

// The file, if there is one, supplies the base record and the options override it. Both are
// handled before the client is requested, so a bad file or option fails without a request.
int CreateRecord(Ctx& ctx, RecordKind kind, const RecordOptions& options) {
  bj::object record;
  if (!options.file.empty()) {
    auto file = readFileJSON(options.file);
    if (!file) return ctx.Fail(file.error());
    record = file->get_object();
  }
  if (auto applied = applyOptions(kind, options, record); !applied) return usage(ctx, applied.error());
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    bj::value body = record;
    auto created = co_await (*api)->Call(Verb::post, info(kind).collection, &body);
    if (!created) co_return ctx.Fail(created.error());
    if (ctx.json()) {
      ctx.WriteJSON(*created);
    } else {
      ctx.out << "created " << info(kind).word << " " << TextOf(*created, "id") << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

// The PUT carries a whole record, so without a file the current one is fetched first and the
// options are applied on top. This keeps the fields the user did not mention.
int UpdateRecord(Ctx& ctx, RecordKind kind, const std::string& id, const RecordOptions& options) {
  // An optional tells "no file" apart from a file that holds an empty object.
  std::optional<bj::object> fromFile;
  if (!options.file.empty()) {
    auto file = readFileJSON(options.file);
    if (!file) return ctx.Fail(file.error());
    fromFile = file->get_object();
  }
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    bj::object record;
    // A file stands in for the stored record entirely: nothing is fetched, and fields missing from
    // the file are missing from the request too.
    if (fromFile) {
      record = *fromFile;
    } else if (kind == RecordKind::kSandbox) {
      // The listing holds the stored record; a sandbox read by id shows the branches last
      // deployed instead, which an update must not write back as stored ones.
      auto list = co_await (*api)->Call(Verb::get, info(kind).collection);
      if (!list) co_return ctx.Fail(list.error());
      bool found = false;
      for (const auto& r : list->as_array()) {
        if (TextOf(r, "id") == id) {
          record = r.as_object();
          found = true;
        }
      }
      // The listing succeeds whether or not it holds this id, so an unknown id has to be detected
      // here.
      if (!found) co_return ctx.Fail(base::Error("not found"));
    } else {
      auto current = co_await (*api)->Call(Verb::get, byId(kind, id));
      if (!current) co_return ctx.Fail(current.error());
      record = current->as_object();
    }
    // The options need the fetched record, so in this command a malformed one is reported only
    // after the read. It still stops the run before the PUT.
    if (auto applied = applyOptions(kind, options, record); !applied) co_return usage(ctx, applied.error());
    bj::value body = std::move(record);
    auto updated = co_await (*api)->Call(Verb::put, byId(kind, id), &body);
    if (!updated) co_return ctx.Fail(updated.error());
    if (ctx.json()) {
      ctx.WriteJSON(*updated);
    } else {
      ctx.out << "updated " << info(kind).word << " " << id << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int RemoveRecord(Ctx& ctx, RecordKind kind, const std::string& id) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    auto removed = co_await (*api)->Call(Verb::delete_, byId(kind, id));
    if (!removed) co_return ctx.Fail(removed.error());
    if (ctx.json()) {
      ctx.WriteJSON(*removed);
    } else {
      ctx.out << "removed " << info(kind).word << " " << id << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

// The request carries only the template's id and the new name. The id of the new sandbox is taken
// from the reply.
int CloneSandbox(Ctx& ctx, const std::string& templateId, const std::string& name) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    bj::value body = bj::object{{"templateId", templateId}, {"name", name}};
    auto created = co_await (*api)->Call(Verb::post, "/api/sandboxes/clone", &body);
    if (!created) co_return ctx.Fail(created.error());
    if (ctx.json()) {
      ctx.WriteJSON(*created);
    } else {
      ctx.out << "created sandbox " << TextOf(*created, "id") << " from template " << templateId << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int Routes(Ctx& ctx) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    auto reply = co_await (*api)->Call(Verb::get, "/api/routes");
    if (!reply) co_return ctx.Fail(reply.error());
    // The gateway agent's reply frame, passed through: its data is the route state.
    if (!BoolOf(*reply, "ok")) {
      std::string error = TextOf(*reply, "error");
      co_return ctx.Fail(base::Error("gateway: " + (error.empty() ? std::string("no route state") : error)));
    }
    // Without a data member the state is null; JSON mode then prints null, and the tables below
    // find no routes.
    bj::value state = reply->as_object().contains("data") ? reply->as_object().at("data") : bj::value();
    if (ctx.json()) {
      ctx.WriteJSON(state);
      co_return kExitOk;
    }
    const Style& style = ctx.style();
    Table head({"", ""});
    head.Add({style.Dim("gateway branch"), TextOf(state, "branch").empty() ? "-" : TextOf(state, "branch")});
    head.Add({style.Dim("config"), TextOf(state, "configPath")});
    head.Write(ctx.out, style);
    Table routes({"KEY", "VALUE", "DEFAULT"});
    // objectOf returns references to this object, so it has to outlive every use of them.
    const bj::object empty;
    auto objectOf = [&](const char* key) -> const bj::object& {
      auto* m = state.is_object() ? state.get_object().if_contains(key) : nullptr;
      return m && m->is_object() ? m->get_object() : empty;
    };
    auto str = [](const bj::value* v) { return v && v->is_string() ? std::string(v->get_string()) : std::string("-"); };
    for (const auto& member : objectOf("routes")) {
      // The default is looked up under the route's own key, and "-" stands for a missing or
      // non-string one. A key found only under defaults gets no row.
      routes.Add({std::string(member.key()), str(&member.value()), str(objectOf("defaults").if_contains(member.key()))});
    }
    ctx.out << "\n";
    routes.Write(ctx.out, style);
    const auto& overrides = objectOf("overrides");
    if (overrides.empty()) co_return kExitOk;
    Table pushed({"SANDBOX", "KEY", "VALUE"});
    // Overrides are nested by sandbox and then by key: {"s1": {"user_url": {"targetOcp": true}}}
    // gives the row s1, user_url, @default.
    for (const auto& sandbox : overrides) {
      if (!sandbox.value().is_object()) continue;
      for (const auto& route : sandbox.value().get_object()) {
        std::string value = BoolOf(route.value(), "targetOcp") ? "@default" : TextOf(route.value(), "value");
        pushed.Add({std::string(sandbox.key()), std::string(route.key()), value});
      }
    }
    ctx.out << "\n";
    pushed.Write(ctx.out, style);
    co_return kExitOk;
  };
  return ctx.Run(task());
}

// Pairs are parsed before the client is requested, so a malformed one is a usage error and none of
// the routes are sent.
int PushRoutes(Ctx& ctx, const std::string& sandbox, const std::vector<std::string>& pairs) {
  auto routes = ParseRoutes(sandbox, pairs);
  if (!routes) return usage(ctx, routes.error());
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    // Taken before the routes are moved into the body, since the moved-from array no longer has a
    // dependable size for the message below.
    std::size_t count = routes->size();
    bj::value body = bj::object{{"sandboxId", sandbox}, {"routes", std::move(*routes)}};
    auto answer = co_await (*api)->Call(Verb::post, "/api/routes/push", &body);
    if (!answer) co_return ctx.Fail(answer.error());
    if (ctx.json()) {
      ctx.WriteJSON(*answer);
    } else {
      ctx.out << "pushed " << count << (count == 1 ? " route" : " routes") << " of sandbox " << sandbox << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int Agents(Ctx& ctx) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    auto list = co_await (*api)->Call(Verb::get, "/api/agents");
    if (!list) co_return ctx.Fail(list.error());
    if (ctx.json()) {
      ctx.WriteJSON(*list);
      co_return kExitOk;
    }
    Table table({"NODE"});
    // The table shows only the node; JSON mode gives the complete entries.
    for (const auto& a : list->as_array()) table.Add({TextOf(a, "node")});
    table.Write(ctx.out, ctx.style());
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int Repos(Ctx& ctx) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    auto list = co_await (*api)->Call(Verb::get, "/api/repos");
    if (!list) co_return ctx.Fail(list.error());
    if (ctx.json()) {
      ctx.WriteJSON(*list);
      co_return kExitOk;
    }
    Table table({"NAME", "NODE", "PATH"});
    for (const auto& r : list->as_array()) table.Add({TextOf(r, "name"), TextOf(r, "node"), TextOf(r, "path")});
    table.Write(ctx.out, ctx.style());
    co_return kExitOk;
  };
  return ctx.Run(task());
}

// Prints bare names, one per line and without a header, which suits use in scripts.
int Branches(Ctx& ctx, const std::string& repo) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    Query query;
    query.Add("repo", repo);
    auto list = co_await (*api)->Call(Verb::get, "/api/repos/branches" + query.Text());
    if (!list) co_return ctx.Fail(list.error());
    if (ctx.json()) {
      ctx.WriteJSON(*list);
      co_return kExitOk;
    }
    for (const auto& b : list->as_array()) {
      // Entries that are not strings are skipped, as get_string does not check the type.
      if (b.is_string()) ctx.out << std::string(b.get_string()) << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

}  // namespace kivo::cli

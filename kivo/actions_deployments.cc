// Login, logout and the deployment commands.

#include <algorithm>
#include <ctime>

#include <boost/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "kivo/actions.h"
#include "kivo/follow.h"
#include "kivo/json_fields.h"
#include "kivo/render.h"
#include "kivo/url_query.h"

namespace kivo::cli {
namespace {

namespace bj = boost::json;

// Running, failed and stopped have their own styles; any other state, including one this client
// does not know, is yellow.
std::string stateText(const Style& style, const std::string& state) {
  if (state == protocol::kStateRunning) return style.Green(state);
  if (state == protocol::kStateFailed) return style.Red(state);
  if (state == protocol::kStateStopped) return style.Dim(state);
  return style.Yellow(state);
}

// Milliseconds since the epoch become local wall time, with the fraction cut off: 1700000000000 is
// second 1700000000, or 2023-11-14 22:13:20 in UTC. That text takes 19 characters and a
// terminating zero, well within the buffer.
std::string localTime(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

// The git password for a deployment: KIVO_PASSWORD, else asked for.
base::Result<std::string> gitPassword(const std::string& user) {
  std::string password = base::envOr("KIVO_PASSWORD", "");
  // An empty KIVO_PASSWORD counts as unset and leads to the prompt.
  if (!password.empty()) return password;
  return PromptSecret("Git password for " + user + ": ");
}

// The logged-in user for this server, or the error that tells how to log in.
base::Result<Session> requireSession(Ctx& ctx) {
  auto server = ctx.Server();
  if (!server) return std::unexpected(server.error());
  auto session = ctx.StoredSession();
  // A session stored for another server counts as none, so its user name is not used with this
  // one.
  if (!session || session->server != server->Text()) {
    return base::Fail("not logged in to " + server->Text() + ": run kivo login");
  }
  return *session;
}

// What both deploys check before anything is sent: the --env pairs (a usage error) and the
// session, whose user name the agent's git runs use.
int deployInputs(Ctx& ctx, const DeployOptions& options, std::map<std::string, std::string>& env, Session& session) {
  // Checked before the session, so a malformed pair gives the usage status even when nobody is
  // logged in. Callers may use env and session only after kExitOk.
  auto pairs = ParsePairs(options.env);
  if (!pairs) {
    ctx.err << "kivo: " << pairs.error().message() << "\n";
    return kExitUsage;
  }
  env = std::move(*pairs);
  auto stored = requireSession(ctx);
  if (!stored) return ctx.Fail(stored.error());
  session = std::move(*stored);
  return kExitOk;
}

// Starts a deployment (the POST given), prints its id and follows it as options say.
int startAndFollow(Ctx& ctx, std::string path, bj::value body, const DeployOptions& options) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  // The coroutine reaches path, body and api through this closure, so the closure is a named local
  // that lives until Run() returns. Calling a temporary lambda would leave the captures dangling
  // at the first suspension.
  auto task = [&]() -> asio::awaitable<int> {
    auto answer = co_await (*api)->Call(Verb::post, path, &body);
    if (!answer) co_return ctx.Fail(answer.error());
    std::string id = TextOf(*answer, "id");
    // Without an id there is nothing to print or follow, so this ends as a failure although the
    // request itself was answered.
    if (id.empty()) co_return ctx.Fail(base::Error("the server's answer carries no deployment id"));
    if (options.detach) {
      if (ctx.json()) {
        ctx.WriteJSON(*answer);
      } else {
        // Detached, the bare id is all that goes to the output, so a script can take it as it is.
        ctx.out << id << "\n" << std::flush;
      }
      co_return kExitOk;
    }
    // Flushed because following may take long, and the id should be visible from the start. With
    // --json this line is left out, since it would break up the JSON output.
    if (!ctx.json()) ctx.out << ctx.style().Dim("deployment ") << id << "\n" << std::flush;
    FollowOptions follow{.logs = !options.noLogs, .json = ctx.json(), .terminal = ctx.terminal(), .style = ctx.style()};
    // The exit status is the one that following the deployment yields, not merely that of starting
    // it.
    co_return co_await FollowDeployment(**api, id, follow, ctx.out, ctx.err);
  };
  return ctx.Run(task());
}

}  // namespace

int Login(Ctx& ctx, std::string username) {
  auto server = ctx.Server();
  if (!server) return ctx.Fail(server.error());
  // Looked up before the prompts, so that a missing session path is reported before a password has
  // been typed.
  auto path = SessionPath();
  if (!path) return ctx.Fail(path.error());
  if (username.empty()) {
    auto typed = PromptLine("Username: ");
    if (!typed) return ctx.Fail(typed.error());
    username = *typed;
  }
  std::string password = base::envOr("KIVO_PASSWORD", "");
  if (password.empty()) {
    auto typed = PromptSecret("Password: ");
    if (!typed) return ctx.Fail(typed.error());
    password = *typed;
  }
  // Login makes its own client instead of taking ctx.Api(), and like the other captures it must
  // outlive the coroutine.
  ApiClient api(ctx.executor(), *server, "", base::envOr("KIVO_CA_FILE", ""));
  auto task = [&]() -> asio::awaitable<int> {
    bj::value body = bj::object{{"username", username}, {"password", password}};
    auto res = co_await api.Send(Verb::post, "/api/login", base::json::Encode(body));
    if (!res) co_return ctx.Fail(res.error());
    // The login's own refusal says what went wrong; no "run kivo login" after it.
    if (res->status != 200) co_return ctx.Fail(base::Error(AnswerText(*res)));
    const std::string prefix = "kivo_session=";
    // rfind() with position 0 can match only at the start, which makes this a test for the prefix.
    if (res->setCookie.rfind(prefix, 0) != 0) co_return ctx.Fail(base::Error("the server set no session"));
    // The token runs from behind the prefix to the first semicolon. For "kivo_session=abc; Path=/"
    // the prefix is 13 long and the semicolon is at 16, which gives 3 characters, "abc". Without a
    // semicolon find() returns npos, the count stays huge, and substr() stops at the end of the
    // text.
    std::string token = res->setCookie.substr(prefix.size(), res->setCookie.find(';') - prefix.size());
    // Saved under server->Text(), the same form requireSession() and Logout() compare with.
    auto saved = SaveSession(*path, Session{server->Text(), username, token});
    if (!saved) co_return ctx.Fail(saved.error());
    if (ctx.json()) {
      ctx.WriteJSON(bj::object{{"ok", true}, {"server", server->Text()}, {"user", username}});
    } else {
      ctx.out << "logged in to " << server->Text() << " as " << username << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int Logout(Ctx& ctx) {
  auto path = SessionPath();
  if (!path) return ctx.Fail(path.error());
  // Read before the file is removed: it decides whether the server is asked at all and which
  // message is printed at the end.
  auto session = ctx.StoredSession();
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    // The session ends on the server when it can; the file goes either way.
    if (session && session->server == (*api)->server().Text()) {
      auto res = co_await (*api)->Send(Verb::post, "/api/logout");
      // A server that cannot be reached only causes this message. The command goes on to remove
      // the file and can still succeed.
      if (!res) ctx.err << "kivo: " << res.error().message() << "\n";
    }
    auto removed = RemoveSession(*path);
    if (!removed) co_return ctx.Fail(removed.error());
    if (ctx.json()) {
      ctx.WriteJSON(bj::object{{"ok", true}});
    } else {
      ctx.out << (session ? "logged out\n" : "not logged in\n");
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int Deploy(Ctx& ctx, DeployOptions options) {
  std::map<std::string, std::string> envTable;
  Session session;
  // Pairs and session are checked before the password is asked for, so nobody types one for a
  // command that cannot run.
  if (int status = deployInputs(ctx, options, envTable, session); status != kExitOk) return status;
  auto* env = &envTable;
  auto password = gitPassword(session.user);
  if (!password) return ctx.Fail(password.error());
  bj::object body{{"repository", options.repo}, {"branch", options.branch}, {"username", session.user},
                  {"password", *password}};
  // Optional members are left out of the body when unset, not sent as empty values; a port of 0
  // means that none was given.
  if (!env->empty()) body["env"] = base::json::FromMap(*env);
  if (!options.sandbox.empty()) body["sandboxId"] = options.sandbox;
  if (options.port > 0) body["hostPort"] = options.port;
  return startAndFollow(ctx, "/api/deployments/new", std::move(body), options);
}

int SandboxDeploy(Ctx& ctx, DeployOptions options) {
  std::map<std::string, std::string> envTable;
  Session session;
  if (int status = deployInputs(ctx, options, envTable, session); status != kExitOk) return status;
  auto* env = &envTable;
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  // Comes before the password prompt, so an unknown sandbox or a service without a branch is
  // reported first.
  if (options.branch.empty()) {
    // The branch the sandbox stores for the service; the listing shows stored records as they are.
    auto find = [&]() -> asio::awaitable<int> {
      auto list = co_await (*api)->Call(Verb::get, "/api/sandboxes");
      if (!list) co_return ctx.Fail(list.error());
      for (const auto& sandbox : list->as_array()) {
        if (TextOf(sandbox, "id") != options.sandbox) continue;
        auto* services = sandbox.as_object().if_contains("services");
        if (services && services->is_array()) {
          for (const auto& service : services->as_array()) {
            // Writes into the by-value options, which the body below reads. A matching service
            // with an empty branch does not end the search; the first one that has a branch does.
            if (TextOf(service, "repo") == options.repo) options.branch = TextOf(service, "branch");
            if (!options.branch.empty()) break;
          }
        }
        if (options.branch.empty()) {
          co_return ctx.Fail(base::Error("sandbox " + options.sandbox + " holds no branch for " + options.repo +
                                         ": name one"));
        }
        co_return kExitOk;
      }
      // Reached only when no id matched, because a match returns from inside the loop either way.
      co_return ctx.Fail(base::Error("sandbox not found"));
    };
    if (int status = ctx.Run(find()); status != kExitOk) return status;
  }
  auto password = gitPassword(session.user);
  if (!password) return ctx.Fail(password.error());
  bj::object body{{"branch", options.branch}, {"username", session.user}, {"password", *password}};
  if (!env->empty()) body["env"] = base::json::FromMap(*env);
  if (!options.envId.empty()) body["envId"] = options.envId;
  // Sandbox and repo are each one segment of the path, so they are escaped apart and the slashes
  // between them are not.
  return startAndFollow(ctx, "/api/sandboxes/" + PathEscape(options.sandbox) + "/deploy/" + PathEscape(options.repo),
                        std::move(body), options);
}

int ListDeployments(Ctx& ctx, const ListOptions& options) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  Query query;
  query.Add("sandbox", options.sandbox);
  query.Add("repository", options.repo);
  std::string state = options.state;  // states are upper case; "failed" means FAILED
  // The parameter is unsigned char because toupper() is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  query.Add("state", state);
  query.Add("user", options.user);
  // Zero or less sends no limit and leaves the number of rows to the server.
  if (options.limit > 0) query.Add("limit", std::to_string(options.limit));
  auto task = [&]() -> asio::awaitable<int> {
    auto list = co_await (*api)->Call(Verb::get, "/api/deployments" + query.Text());
    if (!list) co_return ctx.Fail(list.error());
    if (ctx.json()) {
      ctx.WriteJSON(*list);
      co_return kExitOk;
    }
    Table table({"ID", "REPOSITORY", "BRANCH", "USER", "STATE", "AGE", "PORT"});
    // Taken once, so the ages of all rows are measured from the same moment.
    std::int64_t now = NowMs();
    for (const auto& d : list->as_array()) {
      std::int64_t port = IntOf(d, "hostPort");
      // The cells follow the order of the headings above. A port of 0 or less is shown as "-".
      table.Add({TextOf(d, "id"), TextOf(d, "repository"), TextOf(d, "branch"), TextOf(d, "user"),
                 stateText(ctx.style(), TextOf(d, "state")), FormatAge(now, IntOf(d, "startedAt")),
                 port > 0 ? std::to_string(port) : "-"});
    }
    table.Write(ctx.out, ctx.style());
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int ShowDeployment(Ctx& ctx, const std::string& id) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    auto record = co_await (*api)->Call(Verb::get, "/api/deployments/" + PathEscape(id));
    if (!record) co_return ctx.Fail(record.error());
    if (ctx.json()) {
      ctx.WriteJSON(*record);
      co_return kExitOk;
    }
    const Style& style = ctx.style();
    std::int64_t now = NowMs();
    Table fields({"", ""});
    // Skips empty values, so a deployment outside a sandbox, for example, has no sandbox row.
    auto row = [&](const char* name, const std::string& value) {
      if (!value.empty()) fields.Add({style.Dim(name), value});
    };
    row("id", TextOf(*record, "id"));
    row("repository", TextOf(*record, "repository"));
    row("branch", TextOf(*record, "branch"));
    row("user", TextOf(*record, "user"));
    row("state", stateText(style, TextOf(*record, "state")));
    row("sandbox", TextOf(*record, "sandboxId"));
    if (auto port = IntOf(*record, "hostPort"); port > 0) row("port", std::to_string(port));
    // Times of 0 or less count as not set and get no row, so a deployment still in progress shows
    // no completion time.
    if (auto at = IntOf(*record, "startedAt"); at > 0) row("started", localTime(at) + " (" + FormatAge(now, at) + " ago)");
    if (auto at = IntOf(*record, "completedAt"); at > 0) row("completed", localTime(at));
    fields.Write(ctx.out, style);
    DeploymentProgress progress;
    // The stages come out of the record through the progress type, and the loop below prints them
    // in the order it keeps.
    progress.ApplyRecord(*record);
    if (!progress.stages().empty()) ctx.out << style.Dim("stages") << "\n";
    for (const auto& stage : progress.stages()) {
      if (stage.done) {
        // The text of an ended stage can have several lines. It is split so that each gets the
        // indent, and empty pieces, as from a final line feed, are dropped.
        for (const auto& line : base::Split(EndedStageLine(stage, style), '\n')) {
          if (!line.empty()) ctx.out << "  " << line << "\n";
        }
      } else {
        // A stage still running shows the time since its start: one that began at now - 5000 gets
        // a duration of 5000 ms. Without a start time just the name is printed.
        std::string elapsed = stage.startedAt > 0 ? "  " + style.Dim(FormatDuration(now - stage.startedAt)) : "";
        ctx.out << "  " << style.Yellow("…") << " " << stage.name << elapsed << "\n";
      }
    }
    std::string error = TextOf(*record, "error");
    bool stageCarried = false;
    // Looks for a failed stage with the same error text. If there is one, the closing error line
    // is left out as a repetition; an error that belongs to no stage is still printed.
    for (const auto& stage : progress.stages()) stageCarried = stageCarried || (!stage.ok && stage.error == error);
    if (!error.empty() && !stageCarried) ctx.out << style.Dim("error") << "  " << style.Red(error) << "\n";
    co_return kExitOk;
  };
  return ctx.Run(task());
}

int Logs(Ctx& ctx, const std::string& id, bool follow, int tail) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  // FollowLogs() returns the awaitable itself, so no task closure is needed here; the id is handed
  // over already escaped.
  return ctx.Run(FollowLogs(**api, PathEscape(id), tail, follow, ctx.json(), ctx.out, ctx.err));
}

int Stop(Ctx& ctx, const std::string& id) {
  auto api = ctx.Api();
  if (!api) return ctx.Fail(api.error());
  auto task = [&]() -> asio::awaitable<int> {
    // The id travels in the JSON body here, so unlike in ShowDeployment() it is not escaped for a
    // path.
    bj::value body = bj::object{{"id", id}};
    auto answer = co_await (*api)->Call(Verb::post, "/api/deployments/stop", &body);
    if (!answer) co_return ctx.Fail(answer.error());
    if (ctx.json()) {
      ctx.WriteJSON(*answer);
    } else {
      ctx.out << "stopped " << id << "\n";
    }
    co_return kExitOk;
  };
  return ctx.Run(task());
}

}  // namespace kivo::cli

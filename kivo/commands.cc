/*
 * Builds the command tree with CLI11, parses argv into one Parsed object and runs the chosen
 * command. Parsing does none of the command's work: a matched subcommand's callback stores a
 * function in Parsed::action, and Run calls it with a Ctx once the whole command line is accepted.
 * Callbacks and option bindings refer into Parsed and the app, so both must outlive the action, as
 * they do on Run's stack. The help and completion commands read the same tree back, so a new
 * subcommand appears in them without extra code.
 */
#include "kivo/commands.h"

#include <functional>
#include <iostream>
#include <map>
#include <set>

#include <CLI/CLI.hpp>

#include "kivo/actions.h"

namespace kivo::cli {
namespace {

using Action = std::function<int(Ctx&)>;

// Everything the parsed options are written into; lives for one run.
struct Parsed {
  GlobalOptions globals;
  // Empty until a subcommand's callback sets it. When several callbacks run, the last assignment
  // stands.
  Action action;
  std::string username;
  DeployOptions deploy, sandboxDeploy;
  ListOptions list;
  // Shared between commands, which works because one run picks one of them. id may be the id of a
  // deployment, sandbox, template or environment, or a repository for branches; second is the new
  // sandbox's name in clone.
  std::string id, second;
  bool follow = false;
  // 0 means that -n was not given, since its check accepts only positive numbers.
  int tail = 0;
  RecordOptions record;
  // The routes given to routes push, or the command path given to help.
  std::vector<std::string> words;
  std::string shell;
};

// The subcommand that names words (names or aliases), or nullptr.
CLI::App* findCommand(CLI::App& app, const std::vector<std::string>& words) {
  // No words leave current at the app itself, which is how a bare kivo help gets the top-level
  // help.
  CLI::App* current = &app;
  for (const auto& word : words) {
    CLI::App* next = nullptr;
    // The empty filter asks for every subcommand defined; a call without an argument would list
    // only those parsed in this run.
    for (auto* sub : current->get_subcommands({})) {
      if (sub->check_name(word)) next = sub;
    }
    if (!next) return nullptr;
    current = next;
  }
  return current;
}

// The chain of names from the top, without the program's own: "sandbox deploy".
std::string pathOf(const CLI::App* app) {
  std::vector<std::string> names;
  // The walk stops at the app without a parent, which leaves kivo out. Each name then gets a blank
  // in front, so the app gives an empty string and rm under sandbox gives " sandbox rm"; the
  // completion patterns and the help text are joined on that form.
  for (const CLI::App* a = app; a && a->get_parent(); a = a->get_parent()) names.insert(names.begin(), a->get_name());
  std::string out;
  for (const auto& n : names) out += " " + n;
  return out;
}

// Depth first, a parent before its children. The filter that accepts everything is needed to get
// the defined subcommands and not just the parsed ones.
void collect(const CLI::App* app, std::vector<const CLI::App*>& all) {
  all.push_back(app);
  for (const auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) collect(sub, all);
}

// A bash completion function made from the command tree: subcommand names (aliases included)
// and options at each level.
std::string bashCompletion(const CLI::App& app) {
  // Two bash case tables are filled in one pass: transitions leads from a path and the next word
  // to a new path, and words lists what may follow a path.
  std::vector<const CLI::App*> all;
  collect(&app, all);
  std::string transitions, words;
  std::set<std::string> valued;  // options that take the next word as their value
  for (const auto* a : all) {
    std::string path = pathOf(a);
    std::vector<std::string> offered;
    for (const auto* sub : a->get_subcommands([](const CLI::App*) { return true; })) {
      std::string subPath = pathOf(sub);
      std::vector<std::string> names = {sub->get_name()};
      for (const auto& alias : sub->get_aliases()) names.push_back(alias);
      for (const auto& name : names) {
        offered.push_back(name);
        // An alias leads to the path of the real name, so deeper levels need only one entry. Under
        // sandbox, delete writes the pattern " sandbox delete" with the new path " sandbox rm".
        transitions += "      \"" + path + " " + name + "\") path=\"" + subPath + "\" ;;\n";
      }
    }
    // Pure positionals have neither a long nor a short name, so the filter drops them: there is no
    // word to offer.
    for (const auto* opt : a->get_options([](const CLI::Option* o) { return !o->get_lnames().empty() || !o->get_snames().empty(); })) {
      if (opt->get_positional()) continue;
      for (const auto& l : opt->get_lnames()) offered.push_back("--" + l);
      // A flag expects no value and stops here. The others go into valued, short names too, so
      // that after -n 20 the script passes over 20 and does not try it as a subcommand.
      if (opt->get_items_expected_max() == 0) continue;
      for (const auto& l : opt->get_lnames()) valued.insert("--" + l);
      for (const auto& n : opt->get_snames()) valued.insert("-" + n);
    }
    // The global options work at every level.
    if (a != &app) offered.insert(offered.end(), {"--server", "--json"});
    std::string list;
    for (const auto& w : offered) list += (list.empty() ? "" : " ") + w;
    words += "    \"" + path + "\") words=\"" + list + "\" ;;\n";
  }
  // Joined with |, the names make one bash case pattern, such as --env|--file|-n. It is never
  // empty, because --server takes a value; an empty pattern would be a syntax error in bash.
  std::string skip;
  for (const auto& v : valued) skip += (skip.empty() ? "" : "|") + v;
  // The loop replays the words before the cursor. The pattern of valued options must come before
  // -*, which matches them too but would leave their values to be read as commands. A word with no
  // transition, such as an id, leaves path as it is. For kivo sandbox --json dep, path becomes "
  // sandbox" and compgen picks deploy.
  return "# bash completion for kivo: source it, or install it as bash-completion/completions/kivo\n"
         "_kivo() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" words=\"\" i w\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    case \"$w\" in\n"
         "      " + skip + ") ((i++)); continue ;;\n"
         "      -*) continue ;;\n"
         "    esac\n"
         "    case \"$path $w\" in\n" +
         transitions +
         "    esac\n"
         "  done\n"
         "  case \"$path\" in\n" +
         words +
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _kivo kivo\n";
}

// Serves create and update alike. An environment has only a name and variables, so it returns
// before the gateway and service options, and the gateway's environment and port exist for a
// sandbox alone.
void addRecordFields(CLI::App* cmd, RecordKind kind, RecordOptions& r, bool update) {
  cmd->add_option("--file", r.file, "the record as JSON from a file, - for standard input");
  cmd->add_option("--name", r.name, "name (unique)");
  if (kind == RecordKind::kEnvironment) {
    cmd->add_option("values", r.values, "KEY=VALUE variables" + std::string(update ? " to set" : ""));
    // One value per --unset. Otherwise the option would also take the words after it: in update 7
    // --unset A B=1, B=1 has to reach the positional values.
    if (update) cmd->add_option("--unset", r.unset, "a variable to remove (repeatable)")->allow_extra_args(false);
    return;
  }
  cmd->add_option("--gateway-branch", r.gatewayBranch, "branch of the API gateway");
  if (kind == RecordKind::kSandbox) {
    cmd->add_option("--gateway-env", r.gatewayEnv, "environment id for the gateway");
    cmd->add_option("--gateway-port", r.gatewayPort, "host port for the gateway");
  }
  cmd->add_option("--service", r.services,
                  "a service: repo=R,branch=B,env=ID,port=N,ocp (repeatable; replaces the list" +
                      std::string(update ? " on update)" : ")"))
      ->allow_extra_args(false);
}

// The groups sandbox, template and env share ls, show, create, update and rm.
CLI::App* addRecordGroup(CLI::App& app, Parsed& p, RecordKind kind, const std::string& name,
                         std::vector<std::string> aliases, const std::string& about) {
  auto* group = app.add_subcommand(name, about);
  for (auto& a : aliases) group->alias(a);
  // A bare kivo sandbox is therefore a usage error.
  group->require_subcommand(1);
  auto* ls = group->add_subcommand("ls", "list them")->alias("list");
  // kind is captured by value because this function has returned by the time the action runs; p is
  // captured by reference because it lives on in Run and is read only after parsing has filled it.
  ls->callback([&p, kind] { p.action = [kind](Ctx& c) { return ListRecords(c, kind); }; });
  auto* show = group->add_subcommand("show", "show one");
  show->add_option("id", p.id, "id")->required();
  show->callback([&p, kind] { p.action = [&p, kind](Ctx& c) { return ShowRecord(c, kind, p.id); }; });
  auto* create = group->add_subcommand("create", "create one from options or JSON");
  addRecordFields(create, kind, p.record, false);
  create->callback([&p, kind] { p.action = [&p, kind](Ctx& c) { return CreateRecord(c, kind, p.record); }; });
  auto* update = group->add_subcommand("update", "change one: the options given, or the JSON record");
  // Added before the fields, since positionals are filled in the order they are added; after the
  // KEY=VALUE list, the id would be taken as one of its values.
  update->add_option("id", p.id, "id")->required();
  addRecordFields(update, kind, p.record, true);
  update->callback([&p, kind] { p.action = [&p, kind](Ctx& c) { return UpdateRecord(c, kind, p.id, p.record); }; });
  auto* rm = group->add_subcommand("rm", "delete one")->alias("delete");
  rm->add_option("id", p.id, "id")->required();
  rm->callback([&p, kind] { p.action = [&p, kind](Ctx& c) { return RemoveRecord(c, kind, p.id); }; });
  // Returned so that the caller can add commands of its own, as buildTree does with sandbox clone
  // and sandbox deploy.
  return group;
}

// Limiting --env to one value per use keeps later words free: in sandbox deploy 7 shop --env A=1
// main, main still becomes the optional branch.
void addDeployFollow(CLI::App* cmd, DeployOptions& d) {
  cmd->add_option("--env", d.env, "KEY=VALUE for the container (repeatable)")->allow_extra_args(false);
  cmd->add_flag("--no-logs", d.noLogs, "stop following at RUNNING or FAILED (for CI jobs)");
  cmd->add_flag("--detach", d.detach, "print the id and return at once");
}

// Each command added here needs a callback that sets p.action; without one, Run prints the help
// and returns kExitUsage.
void buildTree(CLI::App& app, Parsed& p) {
  // Lets a subcommand pass options it does not know up to its parent, so kivo ls --json works like
  // kivo --json ls. Subcommands copy the setting when they are created, so it must come before the
  // first add_subcommand.
  app.fallthrough();
  // Exactly one command at the top. Once help is matched, the limit also stops CLI11 from reading
  // the next words as commands, so help sandbox deploy fills help's own positional.
  app.require_subcommand(1);
  app.add_option("--server", p.globals.server, "corrin's URL (KIVO_URL; default " + std::string(kDefaultServer) + ")");
  app.add_flag("--json", p.globals.json, "JSON output for scripts");
  app.footer("Run kivo help <command> for a command's options.");

  auto* login = app.add_subcommand("login", "log in with your git user name and password");
  login->add_option("--username,-u", p.username, "user name (asked for when not given)");
  login->footer("The password comes from KIVO_PASSWORD, else it is asked for (read from standard input when that is "
                "not a terminal). Only the session is kept, in $XDG_CONFIG_HOME/kivo/session.");
  login->callback([&p] { p.action = [&p](Ctx& c) { return Login(c, p.username); }; });
  app.add_subcommand("logout", "end the session")->callback([&p] { p.action = [](Ctx& c) { return Logout(c); }; });

  auto* deploy = app.add_subcommand("deploy", "deploy a branch of a repository and follow it");
  deploy->add_option("repo", p.deploy.repo, "repository")->required();
  deploy->add_option("branch", p.deploy.branch, "branch")->required();
  // Checked while parsing, so 0 or 70000 is a usage error before any connection is made.
  deploy->add_option("--port", p.deploy.port, "host port for the container")->check(CLI::Range(1, 65535));
  deploy->add_option("--sandbox", p.deploy.sandbox, "sandbox whose service entry supplies port and environment");
  addDeployFollow(deploy, p.deploy);
  deploy->footer("The git password comes from KIVO_PASSWORD, else it is asked for. Exit status: 0 RUNNING (or "
                 "detached), 1 FAILED, 2 usage, 3 refused, lost or STOPPED, 130 Ctrl-C.");
  deploy->callback([&p] { p.action = [&p](Ctx& c) { return Deploy(c, p.deploy); }; });

  auto* ls = app.add_subcommand("ls", "list deployments, newest first")->alias("list");
  ls->add_option("--sandbox", p.list.sandbox, "only this sandbox's");
  ls->add_option("--repo", p.list.repo, "only this repository's");
  ls->add_option("--state", p.list.state, "only those in this state (QUEUED, RUNNING, FAILED, STOPPED)");
  ls->add_option("--user", p.list.user, "only this user's");
  ls->add_option("-n", p.list.limit, "at most N (server default 100, up to 500)")->check(CLI::PositiveNumber);
  ls->callback([&p] { p.action = [&p](Ctx& c) { return ListDeployments(c, p.list); }; });

  auto* show = app.add_subcommand("show", "a deployment with its stages and its error");
  show->add_option("id", p.id, "deployment id")->required();
  show->callback([&p] { p.action = [&p](Ctx& c) { return ShowDeployment(c, p.id); }; });

  auto* logs = app.add_subcommand("logs", "a deployment's stored output");
  logs->add_option("id", p.id, "deployment id")->required();
  logs->add_flag("-f,--follow", p.follow, "then the live output, until the deployment ends or Ctrl-C");
  logs->add_option("-n", p.tail, "only the last N lines")->check(CLI::PositiveNumber);
  logs->callback([&p] { p.action = [&p](Ctx& c) { return Logs(c, p.id, p.follow, p.tail); }; });

  auto* stop = app.add_subcommand("stop", "stop a deployment and remove its container");
  stop->add_option("id", p.id, "deployment id")->required();
  stop->callback([&p] { p.action = [&p](Ctx& c) { return Stop(c, p.id); }; });

  auto* sandbox = addRecordGroup(app, p, RecordKind::kSandbox, "sandbox", {"sandboxes"}, "sandboxes of services");
  auto* clone = sandbox->add_subcommand("clone", "a new sandbox from a template");
  clone->add_option("template", p.id, "template id")->required();
  clone->add_option("name", p.second, "name of the new sandbox")->required();
  clone->callback([&p] { p.action = [&p](Ctx& c) { return CloneSandbox(c, p.id, p.second); }; });
  auto* sdeploy = sandbox->add_subcommand("deploy", "deploy a service of a sandbox with its port and environment");
  // The sandbox is a required positional here, where plain deploy takes it as an optional
  // --sandbox; both fill the same field of DeployOptions.
  sdeploy->add_option("sandbox", p.sandboxDeploy.sandbox, "sandbox id")->required();
  sdeploy->add_option("repo", p.sandboxDeploy.repo, "the service's repository")->required();
  sdeploy->add_option("branch", p.sandboxDeploy.branch, "branch (default: the one the sandbox holds)");
  sdeploy->add_option("--env-id", p.sandboxDeploy.envId, "a stored environment applied on top");
  addDeployFollow(sdeploy, p.sandboxDeploy);
  sdeploy->callback([&p] { p.action = [&p](Ctx& c) { return SandboxDeploy(c, p.sandboxDeploy); }; });
  addRecordGroup(app, p, RecordKind::kTemplate, "template", {"templates"}, "templates that sandboxes are cloned from");
  addRecordGroup(app, p, RecordKind::kEnvironment, "env", {"envs", "environment", "environments"},
                 "stored sets of environment variables");

  // Valid alone as well as with push, so unlike the record groups it does not require a
  // subcommand.
  auto* routes = app.add_subcommand("routes", "the gateway's current routes");
  auto* push = routes->add_subcommand("push", "point the gateway at a sandbox's services");
  push->add_option("sandbox", p.id, "sandbox id")->required();
  push->add_option("routes", p.words, "key=value, or key=@default for the default (the complete list)");
  push->callback([&p] { p.action = [&p](Ctx& c) { return PushRoutes(c, p.id, p.words); }; });
  // CLI11 runs a parent's callback after its subcommand's, so without the count check the plain
  // listing would replace the action that push has just set.
  routes->callback([&p, push] {
    if (push->count() == 0) p.action = [](Ctx& c) { return Routes(c); };
  });

  app.add_subcommand("agents", "connected agents")->callback([&p] { p.action = [](Ctx& c) { return Agents(c); }; });
  app.add_subcommand("repos", "repositories the agents serve")->callback([&p] {
    p.action = [](Ctx& c) { return Repos(c); };
  });
  auto* branches = app.add_subcommand("branches", "branches of a repository");
  branches->add_option("repo", p.id, "repository")->required();
  branches->callback([&p] { p.action = [&p](Ctx& c) { return Branches(c, p.id); }; });

  auto* help = app.add_subcommand("help", "help for a command");
  help->add_option("command", p.words, "the command, e.g. sandbox deploy");
  // The search runs after the tree is complete, so it also finds commands added further down, such
  // as completion.
  help->callback([&p, &app] {
    p.action = [&p, &app](Ctx& c) {
      CLI::App* cmd = findCommand(app, p.words);
      if (!cmd) {
        c.err << "kivo: no command " << (p.words.empty() ? "" : p.words[0]) << "\n";
        return kExitUsage;
      }
      // help puts this in front of the command's own name in the usage line, so deploy under
      // sandbox reads kivo sandbox deploy. The app has no parent; pathOf then gives an empty
      // string, and the other branch is taken.
      std::string prev = app.get_name() + pathOf(cmd->get_parent());
      c.out << (cmd == &app ? app.help() : cmd->help(prev));
      return kExitOk;
    };
  });
  auto* completion = app.add_subcommand("completion", "the shell completion script");
  // Any shell but bash is refused while parsing, so the action can write the script without
  // looking at the value.
  completion->add_option("shell", p.shell, "bash")->check(CLI::IsMember({"bash"}))->required();
  completion->callback([&p, &app] {
    p.action = [&app](Ctx& c) {
      c.out << bashCompletion(app);
      return kExitOk;
    };
  });
}

}  // namespace

int Run(int argc, char** argv, boost::asio::io_context& io) {
  CLI::App app("kivo: deploy branches, follow deployments and manage sandboxes on a Kivo server", "kivo");
  Parsed parsed;
  buildTree(app, parsed);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError with exit code 0. That text was asked for and goes to
    // standard output, while real errors go to standard error and return kExitUsage in place of
    // CLI11's own code.
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return kExitOk;
    }
    app.exit(e, std::cerr, std::cerr);
    return kExitUsage;
  }
  // Calling an empty std::function would throw, so a command that set no action ends here.
  if (!parsed.action) {
    std::cerr << app.help();
    return kExitUsage;
  }
  Ctx ctx(io, parsed.globals, std::cout, std::cerr);
  return parsed.action(ctx);
}

}  // namespace kivo::cli

#pragma once

// git operations in a local checkout, run with the real `git` through process::Run. Remote
// operations (Fetch, Checkout, Pull, Probe) carry one user's credentials through a private askpass
// script that holds no credential itself: the user name and password reach git only through the
// child's environment and are never written to a file or put on a command line. Local operations
// (ResetHard, ListBranches) run with the agent's environment and no credentials. No git run
// executes a hook of the checkout: each one's hooks path is an empty directory of its own.
//
// Every operation takes a stop token (a stop kills git) and the checkout directory. Callers set
// any time limit themselves (process::TimeLimit). Thread-safe: calls share no state.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agentlib/process/process.h"
#include "base/error.h"

namespace kivo::gitutil {

// The git credentials of one request, held only in memory for that request.
struct Creds {
  std::string username;
  std::string password;
};

// git with args in dir, credentials answered by the askpass script. Failure:
// "git <args joined by blanks>: <process error>: <combined output, untrimmed>", with the process
// error as the cause; "git askpass: <file-system error>" when the script could not be prepared
// (git not started). The output is returned in both cases.
process::Output runGit(std::stop_token stop, const std::string& dir, const Creds& creds,
                       const std::vector<std::string>& args);

// git fetch --prune origin
base::Status Fetch(std::stop_token stop, const std::string& dir, const Creds& creds);
// git checkout -f <branch>; a branch beginning with "-" fails with
// "git checkout: invalid branch name \"-x\"" before git starts.
base::Status Checkout(std::stop_token stop, const std::string& dir, const std::string& branch,
                      const Creds& creds);
// git pull --ff-only
base::Status Pull(std::stop_token stop, const std::string& dir, const Creds& creds);
// git ls-remote --heads origin HEAD: succeeds when the remote accepts the credentials.
base::Status Probe(std::stop_token stop, const std::string& dir, const Creds& creds);

// git reset --hard HEAD. Failure: "git reset --hard: <process error>: <combined output>".
process::Output ResetHard(std::stop_token stop, const std::string& dir);

// Local branch names in git's order (sorted by ref name). A checkout without branches gives an
// absent list (nullopt, which encodes as JSON null). Failure:
// "git for-each-ref: <process error>: <combined output>".
base::Result<std::optional<std::vector<std::string>>> ListBranches(std::stop_token stop,
                                                                   const std::string& dir);

}  // namespace kivo::gitutil

#pragma once

// Child processes for the agents: a program and its arguments run without a shell, in a chosen
// working directory, with the agent's own environment (less KIVO_AGENT_TOKEN, which no child may
// see) plus overrides, empty standard input, and
// standard output and standard error captured together in the order written. A stop request on
// the given std::stop_token kills the child (SIGKILL). Every git, go, composer and docker command
// of the agents goes through Run. Thread-safe: calls share no state.
//
// Error texts are those the rest of the system quotes inside its own messages:
//   "exit status N", "signal: killed" (a signal name; " (core dumped)" when a core was written),
//   "exec: \"git\": executable file not found in $PATH" (nothing started),
//   "fork/exec /no/such/prog: no such file or directory", "chdir /no/such/dir: no such file or
//   directory", and "context canceled" when the stop was requested before the start.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kivo::process {

// The stop was requested before the program could start; nothing ran.
inline const base::Error ErrCanceled = base::Error::Sentinel("context canceled");
// The program name has no "/" and is on no PATH entry; nothing ran. The error's text names it.
inline const base::Error ErrNotFound = base::Error::Sentinel("executable file not found in $PATH");

struct Command {
  std::string program;            // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;  // passed unchanged, after argv[0] = program
  std::string dir;                // working directory; empty keeps the caller's
  // "NAME=value" entries appended to the agent's own environment; each replaces any entry of the
  // same name.
  std::vector<std::string> env;
};

// What a finished (or unstarted) command left: the combined output gathered, and its error.
struct Output {
  std::string text;
  base::Status status;

  bool ok() const { return status.has_value(); }
};

// Runs the command to its end. The output gathered so far is returned with any error. A stop kills
// only the direct child; Run returns once every holder of the output pipe has closed it.
Output Run(const Command& command, std::stop_token stop = {});

// The path Run would start for name, or the "exec: %q: executable file not found in $PATH" error
// (Is(ErrNotFound)). A name holding "/" is returned unchanged when it is an executable file.
base::Result<std::string> LookPath(const std::string& name);

// A stop token that fires when parent fires or when limit has passed, whichever comes first: the
// time limit callers put around one operation (a 10-second probe). Not copyable; the token is valid
// while this object lives.
class TimeLimit {
 public:
  TimeLimit(std::stop_token parent, std::chrono::milliseconds limit);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // True once the limit passed (as opposed to the parent stopping first).
  bool Expired() const;

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> parentCallback_;
  mutable std::mutex mu_;  // guards expired_
  bool expired_ = false;
  std::condition_variable_any wake_;
  std::jthread timer_;
};

}  // namespace kivo::process

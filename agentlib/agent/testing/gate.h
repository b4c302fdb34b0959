#pragma once

// A gate in front of a checkout's origin, for tests that need a deployment to sit in its "git
// fetch" stage: the origin's upload-pack runs through a script that records the requesting
// user's name and its own pid, then waits until the gate is opened. Killing one waiting script by
// its pid makes that one fetch fail.

#include <map>
#include <string>

namespace kivo::agent::testing {

class OriginGate {
 public:
  // Installs the gate on checkout (a clone whose origin is a local repository); dir holds the
  // script and its records.
  OriginGate(const std::string& dir, const std::string& checkout);
  // Opens the gate, so no script is left waiting.
  ~OriginGate();
  OriginGate(const OriginGate&) = delete;
  OriginGate& operator=(const OriginGate&) = delete;

  // Git user name to the pid of the script waiting for that user's fetch.
  std::map<std::string, int> Waiting() const;
  void Open();

 private:
  std::string dir_;
};

}  // namespace kivo::agent::testing

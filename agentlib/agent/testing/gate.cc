#include "agentlib/agent/testing/gate.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agentlib/testing/git_fixture.h"
#include "base/testing/temp_dir.h"

namespace kivo::agent::testing {

OriginGate::OriginGate(const std::string& dir, const std::string& checkout) : dir_(dir) {
  std::string script = dir_ + "/gate.sh";
  // Standard error goes away so the waiting script holds none of git's output pipes: a killed
  // git then ends its command at once.
  kivo::testing::WriteFile(script,
                           "#!/bin/sh\n"
                           "exec 2>/dev/null\n"
                           "echo \"$KIVO_GIT_USERNAME $$\" >> '" + dir_ + "/waiting'\n"
                           "while [ ! -e '" + dir_ + "/open' ] && [ -d '" + dir_ + "' ]; do sleep 0.05; done\n"
                           "exec git-upload-pack \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  kivo::testing::Git(checkout, {"config", "remote.origin.uploadpack", script});
}

OriginGate::~OriginGate() { Open(); }

void OriginGate::Open() { kivo::testing::WriteFile(dir_ + "/open", ""); }

std::map<std::string, int> OriginGate::Waiting() const {
  std::map<std::string, int> out;
  std::istringstream in(kivo::testing::ReadFile(dir_ + "/waiting"));
  std::string user;
  int pid;
  while (in >> user >> pid) out[user] = pid;
  return out;
}

}  // namespace kivo::agent::testing

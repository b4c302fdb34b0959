/*
 * Locates a running Docker engine through files in a state directory and drives it with the docker
 * command line. FromFixture keeps just the host string, and Docker() passes it as DOCKER_HOST to
 * each command. The container queries read standard output alone, so a command that fails without
 * printing there gives an empty result.
 */
#include "agentlib/testing/test_engine.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "agentlib/process/process.h"

namespace kivo::testing {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

bool SkipEngine() {
  const char* skip = std::getenv("KIVO_SKIP_ENGINE");
  return skip && std::string(skip) == "1";
}

base::Result<TestEngine> TestEngine::FromFixture() {
  const char* state = std::getenv("KIVO_TEST_ENGINE");
  if (!state || !*state) {
    return base::Fail(
        "no test engine: KIVO_TEST_ENGINE is not set (run the test through ctest, whose "
        "test-engine fixture starts the engine)");
  }
  std::string dir = state;
  // Checked before the host file, so a recorded start failure is reported even when a host file
  // exists too.
  if (std::filesystem::exists(dir + "/error")) return base::Fail(trimmed(ReadFile(dir + "/error")));
  // A missing host file and a blank one both become the empty string and give the same error
  // below.
  std::string host = trimmed(std::filesystem::exists(dir + "/host") ? ReadFile(dir + "/host") : "");
  if (host.empty()) {
    return base::Fail("no test engine in " + dir +
                      ": the fixture test test_engine_start has not run or the engine was stopped");
  }
  return TestEngine(std::move(host));
}

ProgramRun TestEngine::Docker(const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) const {
  auto docker = process::LookPath("docker");
  // 127 is the shell's status for a command not found, so callers handle a missing docker like any
  // other failed run.
  if (!docker) return ProgramRun{127, docker.error().message(), ""};
  std::vector<std::string> argv = {*docker};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"DOCKER_HOST=" + host_}, limit);
}

std::vector<std::string> TestEngine::ContainerNames() const {
  return outputLines(Docker({"ps", "-a", "--format", "{{.Names}}"}).stdoutText);
}

std::string TestEngine::ContainerId(const std::string& name) const {
  // Docker matches the name filter as a regular expression; the anchors keep "web" from also
  // finding "web-2". The name goes in unescaped.
  auto run = Docker({"ps", "-aq", "--no-trunc", "--filter", "name=^/" + name + "$"});
  return trimmed(run.stdoutText);
}

}  // namespace kivo::testing

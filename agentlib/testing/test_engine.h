#pragma once

// The private Docker engine of a test run: a real dockerd that the test-engine fixture
// (scripts/test-engine, registered by cmake/test_engine.cmake) starts once before the tests that
// need it, holding the stand-in images "alpine:3.20" and "php:8.3-apache", and stops after them.
// A test reaches it through the fixture's state directory, named by KIVO_TEST_ENGINE:
//
//   if (testing::SkipEngine()) GTEST_SKIP() << testing::kSkipEngineNote;
//   auto engine = testing::TestEngine::FromFixture();
//   ASSERT_TRUE(engine) << engine.error().message();
//   ... DOCKER_HOST=engine->Host() for the programs under test, engine->Docker({"ps"}) ...

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/temp_dir.h"

namespace kivo::testing {

inline constexpr const char* kSkipEngineNote =
    "KIVO_SKIP_ENGINE=1: skipped, since it needs the real test engine";

// True when KIVO_SKIP_ENGINE=1: the tests that need a real engine skip, and say so.
bool SkipEngine();

class TestEngine {
 public:
  // The engine the fixture started, or why there is none: the fixture did not run (the test was
  // started outside CTest), or the engine did not start (the fixture's reason).
  static base::Result<TestEngine> FromFixture();
  // An engine at host ("unix:///path/docker.sock").
  explicit TestEngine(std::string host) : host_(std::move(host)) {}

  // The value for DOCKER_HOST.
  const std::string& Host() const { return host_; }
  // The docker command line against this engine, killed after limit.
  ProgramRun Docker(const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The names of the engine's containers, running or not.
  std::vector<std::string> ContainerNames() const;
  // A container's id, or "" when the engine has no container of that name.
  std::string ContainerId(const std::string& name) const;

 private:
  std::string host_;
};

}  // namespace kivo::testing

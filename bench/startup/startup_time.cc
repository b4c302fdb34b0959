// startup_time --corrin=PATH --data=DIR [--runs=11]
//
// Time from spawning corrin on an existing data directory to the first accepted TCP connection
// on its address, polled every 100 microseconds; then the process is killed. The reference is the
// spawn and exit of true(1), the cost of starting any program here. Medians over the runs.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench/load/load.h"

extern char** environ;

namespace kivo::bench {
namespace {

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::string& program, std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("spawn " + program);
  return pid;
}

double corrinStart(const std::string& corrin, const std::string& dataDir) {
  unsigned short port = FreePort();
  auto start = Clock::now();
  pid_t pid = spawn(corrin, {"KIVO_ADDR=127.0.0.1:" + std::to_string(port), "KIVO_DATA=" + dataDir,
                             "KIVO_AGENT_TOKEN=bench"});
  auto limit = start + std::chrono::seconds(10);
  while (!accepts(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) Die("corrin exited during start-up");
    if (Clock::now() > limit) Die("corrin did not start listening");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double took = Seconds(Clock::now() - start);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return took;
}

double trueStart() {
  auto start = Clock::now();
  pid_t pid = spawn("/bin/true", {});
  ::waitpid(pid, nullptr, 0);
  return Seconds(Clock::now() - start);
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo::bench;
  Args args(argc, argv);
  const std::string corrin = args.Str("corrin");
  const std::string dataDir = args.Str("data");
  const int runs = static_cast<int>(args.Int("runs", 11));
  corrinStart(corrin, dataDir);  // the page cache holds the program and the database from here on
  std::vector<double> corrinTimes, trueTimes;
  for (int r = 0; r < runs; ++r) {
    corrinTimes.push_back(corrinStart(corrin, dataDir));
    trueTimes.push_back(trueStart());
  }
  Result("startup_ms", Median(corrinTimes) * 1e3);
  Result("startup_true_ms", Median(trueTimes) * 1e3);
  return 0;
}

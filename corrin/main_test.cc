// The corrin program's start-up failures, observed by running the built binary.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kivo {
namespace {

using testing::RequireEnv;
using testing::RunProgram;
using testing::TempDir;

// Whether line starts with a log timestamp, "YYYY/MM/DD HH:MM:SS ".
bool stamped(const std::string& line) {
  // Each 0 stands for one digit and the other characters must match exactly. The shape is 20
  // characters long with its trailing space, the length messages() cuts off.
  const std::string shape = "0000/00/00 00:00:00 ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The log lines of a run with their timestamps checked and removed.
std::vector<std::string> messages(const std::string& stderrText) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < stderrText.size()) {
    auto end = stderrText.find('\n', start);
    // On a last line without a newline, end is npos and substr clamps the huge length to the rest
    // of the text. A final newline adds no empty line, because start then equals the size.
    std::string line = stderrText.substr(start, end - start);
    EXPECT_TRUE(stamped(line)) << line;
    // An unstamped line is kept whole, so the comparison shows it; substr(20) would throw on one
    // shorter than 20 characters.
    out.push_back(stamped(line) ? line.substr(20) : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A listening socket on 127.0.0.1 that holds its port for the test.
class TakenPort {
 public:
  // The port is left at 0 for the kernel to pick a free one, and getsockname reads back which it
  // was, so the test depends on no fixed port.
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The store fails before the listening line is logged, so its error is the only message.
TEST(Startup, DataPathIsPlainFile) {
  TempDir dir;
  auto file = dir.Join("data");
  testing::WriteFile(file, "not a directory\n");
  auto run = RunProgram({RequireEnv("KIVO_CORRIN"), "-addr", "127.0.0.1:0", "-data", file});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(messages(run.stderrText), std::vector<std::string>{"store: mkdir " + file + ": not a directory"});
}

// The settings come from the environment here, not from flags. The listening line is expected
// first because main logs it before it opens the listener.
TEST(Startup, PortInUse) {
  TempDir dir;
  TakenPort taken;
  auto addr = "127.0.0.1:" + std::to_string(taken.port());
  auto data = dir.Join("data");
  auto run = RunProgram({RequireEnv("KIVO_CORRIN")}, {"KIVO_ADDR=" + addr, "KIVO_DATA=" + data});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(messages(run.stderrText),
            (std::vector<std::string>{"corrin listening on " + addr + " (data=" + data + ")",
                                      "listen tcp " + addr + ": bind: address already in use"}));
}

// The address is not checked until Listen, so the store opens and the malformed address is logged
// as given before the failure.
TEST(Startup, BadAddressForm) {
  TempDir dir;
  auto data = dir.Join("data");
  auto run = RunProgram({RequireEnv("KIVO_CORRIN"), "-addr", "8080", "-data", data});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(messages(run.stderrText),
            (std::vector<std::string>{"corrin listening on 8080 (data=" + data + ")",
                                      "listen tcp: address 8080: missing port in address"}));
}

// Stderr is compared whole, not through messages(), since usage output carries no timestamps. A
// bad command line exits with 2 and a request for help with 0, and both leave stdout empty.
TEST(Startup, CommandLine) {
  auto corrin = RequireEnv("KIVO_CORRIN");
  std::string usage = "Usage of " + corrin +
                      ":\n"
                      "  -addr string\n"
                      "    \tcontrol plane listen addr (default \":9000\")\n"
                      "  -data string\n"
                      "    \tdata directory for sqlite and logs (default \"./data\")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  };
  for (const auto& c : std::vector<Case>{
           {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
           {{"-data"}, 2, "flag needs an argument: -data\n" + usage},
           {{"-h"}, 0, usage},
           {{"--help"}, 0, usage}}) {
    std::vector<std::string> argv{corrin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunProgram(argv, {"KIVO_ADDR=:9000", "KIVO_DATA="});
    // The argument is printed with a failure to tell which case of the loop it was.
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.stderrText, c.stderrText) << c.args[0];
    EXPECT_EQ(run.stdoutText, "");
  }
}

}  // namespace
}  // namespace kivo

// tail_backfill --port=P --cookie=C --data=DIR [--sizes=1,100,1000] [--runs=7]
//
// For log files of each size in MB, written into corrin's logs directory in the store's entry
// format: the time from opening /ws/deployments/<id> (TCP connect, handshake) to the 200th
// backfill frame, and the time of `tail -n 200 <file>` from spawn to exit, runs interleaved.
// Medians over the runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/ids.h"
#include "bench/load/load.h"

extern char** environ;

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Entries of about 100 bytes until the file has megabytes MB.
void writeLog(const std::string& path, std::int64_t megabytes) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Die("create " + path);
  const std::int64_t want = megabytes << 20;
  std::string chunk;
  std::int64_t written = 0;
  for (std::int64_t i = 0; written < want; ++i) {
    std::string entry = "12:34:56.789 container output line " + std::to_string(i) + " ";
    entry.resize(99, '-');
    entry += '\n';
    chunk += entry;
    if (chunk.size() >= (1u << 20)) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      written += static_cast<std::int64_t>(chunk.size());
      chunk.clear();
    }
  }
  std::fclose(f);
}

double backfillSeconds(unsigned short port, const std::string& cookie, const std::string& id) {
  asio::io_context io;
  auto start = Clock::now();
  auto ws = DialSync(io.get_executor(), port, "/ws/deployments/" + id, {{"Cookie", "kivo_session=" + cookie}});
  if (!ws) Die("stream: dial failed");
  beast::flat_buffer buffer;
  for (int i = 0; i < 200; ++i) {
    boost::system::error_code ec;
    ws->read(buffer, ec);
    if (ec) Die("stream: read " + ec.message());
    buffer.consume(buffer.size());
  }
  double took = Seconds(Clock::now() - start);
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  return took;
}

double tailSeconds(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string n = "200";
  std::vector<char*> argv = {const_cast<char*>("tail"), const_cast<char*>("-n"), n.data(),
                             const_cast<char*>(path.c_str()), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tail", &actions, nullptr, argv.data(), environ) != 0) Die("spawn tail");
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("tail failed");
  return took;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo::bench;
  Args args(argc, argv);
  auto port = static_cast<unsigned short>(args.Int("port", 8080));
  const std::string cookie = args.Str("cookie");
  const std::string dataDir = args.Str("data");
  const int runs = static_cast<int>(args.Int("runs", 7));
  for (const std::int64_t mb : IntList(args.Str("sizes", "1,100,1000"))) {
    const std::string item = std::to_string(mb);
    const std::string id = kivo::base::RandomHex(8);
    const std::string path = dataDir + "/logs/" + id + ".log";
    writeLog(path, mb);
    // One of each first, so both read from the page cache.
    backfillSeconds(port, cookie, id);
    tailSeconds(path);
    std::vector<double> stream, tail;
    for (int r = 0; r < runs; ++r) {
      stream.push_back(backfillSeconds(port, cookie, id));
      tail.push_back(tailSeconds(path));
    }
    std::fprintf(stderr, "%lld MB: stream %.3f ms, tail %.3f ms\n", static_cast<long long>(mb),
                 Median(stream) * 1e3, Median(tail) * 1e3);
    Result("tail_stream_ms_" + item + "mb", Median(stream) * 1e3);
    Result("tail_tool_ms_" + item + "mb", Median(tail) * 1e3);
    std::remove(path.c_str());
  }
  return 0;
}

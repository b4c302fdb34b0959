// stream_memory --port=P --cookie=C --pid=CORRIN_PID [--streams=1000]
//
// corrin's resident memory before and after opening that many deployment streams (one deployment
// each, none with a log file), and the difference per stream. The streams stay open, idle, while
// the second figure is read.

#include <cstdio>

#include "base/ids.h"
#include "bench/load/load.h"

int main(int argc, char** argv) {
  using namespace kivo::bench;
  Args args(argc, argv);
  auto port = static_cast<unsigned short>(args.Int("port", 8080));
  const std::string cookie = args.Str("cookie");
  const int pid = static_cast<int>(args.Int("pid", 0));
  const int streams = static_cast<int>(args.Int("streams", 1000));
  boost::asio::io_context io;
  const std::int64_t before = ResidentBytes(pid);
  std::vector<std::unique_ptr<WebSocket>> open;
  for (int i = 0; i < streams; ++i) {
    auto ws = DialSync(io.get_executor(), port, "/ws/deployments/" + kivo::base::RandomHex(8),
                       {{"Cookie", "kivo_session=" + cookie}});
    if (!ws) Die("stream " + std::to_string(i) + ": dial failed");
    open.push_back(std::move(ws));
  }
  // Each stream subscribes right after its handshake; a moment lets the last ones get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t after = ResidentBytes(pid);
  if (before == 0 || after == 0) Die("cannot read corrin's resident memory");
  Result("rss_before_streams_mb", static_cast<double>(before) / (1 << 20));
  Result("rss_with_streams_mb", static_cast<double>(after) / (1 << 20));
  Result("rss_per_stream_kb", static_cast<double>(after - before) / streams / 1024);
  return 0;
}

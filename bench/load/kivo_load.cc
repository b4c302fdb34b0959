// kivo_load: the pieces of a browser and an agent that bench/run_all needs around wrk and nginx.
//   kivo_load agent --port=P --token=T [--node=gateway]   stays connected, answers probes, until
//                                                         standard input ends
//   kivo_load login --port=P                              prints a session token
//   kivo_load get --port=P --cookie=C --target=/api/x     prints the answer's body as it is
//   kivo_load port                                        prints a free loopback port

#include <cstdio>
#include <iostream>
#include <string>

#include "bench/load/load.h"

int main(int argc, char** argv) {
  using namespace kivo::bench;
  if (argc < 2) Die("usage: kivo_load agent|login|get --port=P ...");
  std::string mode = argv[1];
  Args args(argc, argv);
  auto port = static_cast<unsigned short>(args.Int("port", 8080));
  if (mode == "agent") {
    LoadAgent agent(port, args.Str("token"), args.Str("node", "gateway"));
    std::printf("connected\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "port") {
    std::printf("%d\n", FreePort());
    return 0;
  }
  if (mode == "login") {
    std::printf("%s\n", Login(port).c_str());
    return 0;
  }
  if (mode == "get") {
    auto answer = HttpDo(port, "GET", args.Str("target"), {}, args.Str("cookie"));
    if (answer.status != 200) Die("get " + args.Str("target") + ": status " + std::to_string(answer.status));
    std::fwrite(answer.body.data(), 1, answer.body.size(), stdout);
    return 0;
  }
  Die("unknown mode " + mode);
}

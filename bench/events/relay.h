#pragma once

// The event path's reference: a bare WebSocket relay on the stack corrin uses (Asio, Beast for the
// handshakes, one io_context per CPU the process may use, each connection on the one with the
// fewest open). Each message an agent connection sends goes to every watcher of its deployment as
// it is: no storing, no JSON work, no queue beyond the bytes a watcher has yet to take. Frames are
// read and written by hand, a socket read's worth at a time, so that the relay costs what the
// stack costs and no more.

namespace kivo::bench {

// Serves 127.0.0.1:port until the process is killed: "/ws/agent..." is an agent, whose messages
// are relayed; "/ws/deployments/<id>" a watcher of <id>. Dies when the port cannot be opened.
[[noreturn]] void RunRelay(unsigned short port);

}  // namespace kivo::bench

#pragma once

// Cuts the engine's multiplexed log stream (8-byte frame headers: stream type, three zero bytes,
// big-endian payload length) into lines. Payloads of every stream type go, in arrival order, into
// one line buffer; each newline ends a line (the newline dropped, a carriage return kept), empty
// lines are dropped, and an incomplete last line stays buffered. Headers and payloads may be split
// anywhere across Feed calls. Only the current incomplete line is ever held. Not thread-safe.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::deployer {

class LogDemux {
 public:
  // onLine gets each complete, non-empty line.
  explicit LogDemux(std::function<void(std::string line)> onLine) : onLine_(std::move(onLine)) {}

  void Feed(std::string_view bytes);

 private:
  void appendPayload(std::string_view payload);

  std::function<void(std::string)> onLine_;
  std::array<unsigned char, 8> header_{};
  std::size_t headerHave_ = 0;
  std::size_t payloadLeft_ = 0;
  std::string line_;
};

}  // namespace kivo::deployer

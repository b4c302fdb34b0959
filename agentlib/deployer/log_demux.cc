/*
 * Splits framed bytes into lines with two states: while payloadLeft_ is 0 the input fills header_,
 * otherwise it goes to appendPayload, and both states survive between Feed calls.
 */
#include "agentlib/deployer/log_demux.h"

namespace kivo::deployer {

void LogDemux::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (payloadLeft_ == 0) {
      std::size_t take = std::min(header_.size() - headerHave_, bytes.size());
      for (std::size_t i = 0; i < take; ++i) header_[headerHave_ + i] = static_cast<unsigned char>(bytes[i]);
      headerHave_ += take;
      bytes.remove_prefix(take);
      if (headerHave_ < header_.size()) return;
      headerHave_ = 0;
      // Byte 0 is the stream type; every type lands in the same line buffer.
      payloadLeft_ = (std::size_t{header_[4]} << 24) | (std::size_t{header_[5]} << 16) |
                     (std::size_t{header_[6]} << 8) | std::size_t{header_[7]};
      // Back to the loop test, since the header may have ended the input. A zero-length frame
      // leaves payloadLeft_ at 0, so the next bytes start another header.
      continue;
    }
    std::size_t take = std::min(payloadLeft_, bytes.size());
    appendPayload(bytes.substr(0, take));
    payloadLeft_ -= take;
    bytes.remove_prefix(take);
  }
}

void LogDemux::appendPayload(std::string_view payload) {
  for (;;) {
    auto nl = payload.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(payload);
      return;
    }
    line_.append(payload.substr(0, nl));
    payload.remove_prefix(nl + 1);
    if (!line_.empty()) onLine_(std::move(line_));
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // gathered.
    line_.clear();
  }
}

}  // namespace kivo::deployer

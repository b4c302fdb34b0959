/*
 * Frames a payload as text and queues it for the next write.
 */
#include "corrin/ws/frame_stream.h"

namespace kivo::ws {

bool FrameStream::PutTextFrame(std::string_view payload) {
  if (writing_) return false;
  const std::size_t n = payload.size();
  put_ += static_cast<char>(0x81);  // final frame, text
  if (n < 126) {
    put_ += static_cast<char>(n);
  } else if (n < 65536) {
    // Two length bytes follow, high byte first: a payload of 300 gives 126, 1, 44.
    put_ += static_cast<char>(126);
    put_ += static_cast<char>(n >> 8);
    put_ += static_cast<char>(n & 0xff);
  } else {
    put_ += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) put_ += static_cast<char>((n >> shift) & 0xff);
  }
  put_.append(payload);
  return true;
}

}  // namespace kivo::ws

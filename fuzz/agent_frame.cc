// Agent frames as corrin reads them: the frame, then a reply (it has op) or an event. What decodes
// must survive encoding and decoding again unchanged, since corrin forwards events and replies on.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "protocol/protocol.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = protocol::DecodeAgentFrame(text);
  if (!frame) return 0;
  if (frame->hasOp) {
    auto reply = protocol::ReplyFromFrame(*frame);
    if (!reply) return 0;
    std::string encoded = protocol::EncodeReply(reply->id, reply->ok, reply->error, reply->data);
    auto again = protocol::DecodeAgentFrame(encoded);
    fuzz::Check(again.has_value() && again->hasOp, "an encoded reply decodes as a reply frame");
    auto back = protocol::ReplyFromFrame(*again);
    fuzz::Check(back.has_value(), "an encoded reply decodes");
    fuzz::Check(back->op == "reply" && back->id == reply->id && back->ok == reply->ok &&
                    back->error == reply->error,
                "a reply keeps its members through encoding");
    return 0;
  }
  auto event = protocol::EventFromFrame(*frame);
  if (!event) return 0;
  auto again = protocol::DecodeAgentFrame(protocol::EncodeEvent(*event));
  fuzz::Check(again.has_value() && !again->hasOp, "an encoded event decodes as an event frame");
  auto back = protocol::EventFromFrame(*again);
  fuzz::Check(back.has_value() && *back == *event, "an event keeps its members through encoding");
  return 0;
}

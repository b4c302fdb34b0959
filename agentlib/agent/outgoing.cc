#include "agentlib/agent/outgoing.h"

namespace kivo::agent {

void reply(OutgoingQueue& queue, const std::string& id, bool ok, const std::string& error,
           const boost::json::value& payload) {
  queue.TryPush(protocol::EncodeReply(id, ok, error, payload));
}

void replyOK(OutgoingQueue& queue, const std::string& id, boost::json::object payload) {
  reply(queue, id, true, "", boost::json::value(std::move(payload)));
}

void replyErr(OutgoingQueue& queue, const std::string& id, const std::string& text) {
  reply(queue, id, false, text, boost::json::value(nullptr));
}

void emit(OutgoingQueue& queue, const protocol::Event& event) {
  queue.TryPush(protocol::EncodeEvent(event));
}

}  // namespace kivo::agent

#pragma once

// The agent's outgoing queue and the operations that fill it. One queue lives for the whole
// process and outlasts every connection: replies come from the read loop, events from running
// deployments, and the single writer drains it onto whichever connection is current. Every offer
// is non-blocking; a frame that does not fit (128 queued) is dropped without a log line, so a slow
// or absent connection never holds up a command or a deployment. Thread-safe.

#include <cstddef>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/bounded_queue.h"
#include "protocol/protocol.h"

namespace kivo::agent {

inline constexpr std::size_t kOutgoingCapacity = 128;

// Encoded frames, one WebSocket text message each.
using OutgoingQueue = base::BoundedQueue<std::string>;

// The reply frame for call id: ok, data = payload (null on failure), error only when not empty.
void reply(OutgoingQueue& queue, const std::string& id, bool ok, const std::string& error,
           const boost::json::value& payload);
void replyOK(OutgoingQueue& queue, const std::string& id, boost::json::object payload);
void replyErr(OutgoingQueue& queue, const std::string& id, const std::string& text);

// One event frame.
void emit(OutgoingQueue& queue, const protocol::Event& event);

}  // namespace kivo::agent

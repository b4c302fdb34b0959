#pragma once

// The figures other components keep, as metrics Sources read at each scrape: the agents'
// connections (ws::AgentLink), the event path (store::EventWriter, ws::EventLog). Reading them
// costs their owners nothing but a few relaxed loads and one brief lock for the node table. Node
// labels are "gateway" and "micro", both always present; any other node id counts as "other".

#include "corrin/metrics/metrics.h"

namespace kivo::store {
class EventWriter;
}
namespace kivo::ws {
class AgentLink;
class EventLog;
}  // namespace kivo::ws

namespace kivo::api {

// kivo_agents_connected{node}, kivo_agent_connects_total{node}. agents must outlive the source.
metrics::Source AgentSource(const ws::AgentLink& agents);

// kivo_events_received_total{kind}, kivo_events_stored_total, kivo_event_batches_failed_total,
// kivo_store_writer_queue_depth, kivo_store_writer_batches_total,
// kivo_store_writer_batch_seconds_total, kivo_stream_watchers. Both must outlive the source.
metrics::Source EventSource(const store::EventWriter& writer, const ws::EventLog& events);

}  // namespace kivo::api

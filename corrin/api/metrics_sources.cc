/*
 * Turns live counters of the agent link, the store writer and the event log into metrics readings.
 * Both functions return a closure that does its reading each time it is called and builds fresh
 * Reading values, so nothing is cached between calls. The closures keep references, so the objects
 * passed in must outlive the returned Source. Labels come from fixed sets, which keeps the number
 * of series bounded whatever the agents send.
 */
#include "corrin/api/metrics_sources.h"

#include <map>
#include <string>

#include "corrin/store/event_writer.h"
#include "corrin/ws/agent_link.h"
#include "corrin/ws/event_log.h"

namespace kivo::api {

namespace {

using metrics::Reading;

// Builds a reading with a single series and an empty label set, for values that are not split up.
Reading one(std::string name, std::string help, Reading::Type type, double value) {
  return Reading{.name = std::move(name), .help = std::move(help), .type = type, .series = {{{}, value}}};
}

// Relaxed order is enough because each counter is read on its own. Values from one call may
// therefore be from slightly different moments.
double load(const std::atomic<std::uint64_t>& counter) {
  return static_cast<double>(counter.load(std::memory_order_relaxed));
}

}  // namespace

metrics::Source AgentSource(const ws::AgentLink& agents) {
  return [&agents] {
    // Sums by label, so an unknown node id adds to "other" instead of a series of its own.
    std::map<std::string, std::pair<double, double>> byNode = {{"gateway", {0, 0}}, {"micro", {0, 0}}};
    // gateway and micro start at zero, so both are reported even before they connect. If gateway
    // is connected with 3 connects and an unknown node is offline with 2, the result is gateway 1
    // and 3, micro 0 and 0, other 0 and 2.
    for (const auto& count : agents.NodeCounts()) {
      auto label = byNode.contains(count.node) ? count.node : std::string(metrics::kOther);
      byNode[label].first += count.connected ? 1 : 0;
      byNode[label].second += static_cast<double>(count.connects);
    }
    Reading connected{.name = "kivo_agents_connected",
                      .help = "Agents connected now, by node",
                      .type = Reading::Type::kGauge};
    Reading connects{.name = "kivo_agent_connects_total",
                     .help = "Agent connections accepted since start, by node",
                     .type = Reading::Type::kCounter};
    // Both readings are filled from the same map, so they carry the same node labels in the same
    // order.
    for (const auto& [node, values] : byNode) {
      connected.series.push_back({{{"node", node}}, values.first});
      connects.series.push_back({{{"node", node}}, values.second});
    }
    return std::vector<Reading>{std::move(connected), std::move(connects)};
  };
}

metrics::Source EventSource(const store::EventWriter& writer, const ws::EventLog& events) {
  return [&writer, &events] {
    const auto& s = writer.stats();
    Reading received{.name = "kivo_events_received_total",
                     .help = "Agent events received, by kind",
                     .type = Reading::Type::kCounter,
                     .series = {{{{"kind", "log"}}, load(s.receivedLog)},
                                {{{"kind", "progress"}}, load(s.receivedProgress)},
                                {{{"kind", "status"}}, load(s.receivedStatus)},
                                {{{"kind", "other"}}, load(s.receivedOther)}}};
    // Queue depth and watchers are gauges because they can fall, while the rest only add up. Batch
    // time is kept in nanoseconds and divided by 1e9, so 2500000000 is reported as 2.5 seconds.
    return std::vector<Reading>{
        std::move(received),
        one("kivo_events_stored_total", "Agent events recorded by the store writer",
            Reading::Type::kCounter, load(s.stored)),
        one("kivo_event_batches_failed_total", "Store writer batches whose write failed",
            Reading::Type::kCounter, load(s.failedBatches)),
        one("kivo_store_writer_queue_depth", "Events received and not yet recorded",
            Reading::Type::kGauge, static_cast<double>(s.queued.load(std::memory_order_relaxed))),
        one("kivo_store_writer_batches_total", "Batches the store writer recorded",
            Reading::Type::kCounter, load(s.batches)),
        one("kivo_store_writer_batch_seconds_total",
            "Time the store writer spent recording batches (per batch: divide by the batches)",
            Reading::Type::kCounter, load(s.batchNanos) / 1e9),
        one("kivo_stream_watchers", "Deployment streams open", Reading::Type::kGauge,
            static_cast<double>(events.Watchers())),
    };
  };
}

}  // namespace kivo::api

/*
 * Builds one scrape's worth of metric families, read afresh on every Collect call with nothing
 * cached. It starts from the request metrics' own families, then appends the capture-health
 * families read through the health callback, an info gauge carrying the version, and the process
 * families. The two helpers work as a pair: family names and types an empty family, and add
 * appends one sample to it, putting the value in the slot that type uses.
 */
#include "export/agent_collector.h"

#include "export/process_metrics.h"

namespace qv::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void add(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  // Every family built in this file is a counter or a gauge, so the value goes in the counter slot
  // or else the gauge slot.
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

}  // namespace

AgentCollector::AgentCollector(std::shared_ptr<const RequestMetrics> requests, CaptureHealthSource health,
                               std::string version)
    : requests_(std::move(requests)), health_(std::move(health)), version_(std::move(version)) {}

std::vector<MetricFamily> AgentCollector::Collect() const {
  std::vector<MetricFamily> out = requests_->Collect();
  // With no health callback, an empty CaptureHealth is used. The packet, lost and connection-event
  // families are still emitted with no samples, and the open and TLS figures read 0.
  const CaptureHealth h = health_ ? health_() : CaptureHealth{};

  MetricFamily packets = family("qv_es_capture_packets_total",
                                "Packets the capture received and dropped, by device.", MetricType::Counter);
  // Each device gives three series, one per outcome, so two devices give six samples.
  for (const CaptureHealth::Device& d : h.devices) {
    add(packets, {{"device", d.name}, {"outcome", "received"}}, double(d.received));
    add(packets, {{"device", d.name}, {"outcome", "dropped"}}, double(d.dropped));
    add(packets, {{"device", d.name}, {"outcome", "ifdropped"}}, double(d.ifdropped));
  }
  out.push_back(std::move(packets));

  MetricFamily lost =
      family("qv_es_exchanges_lost_total",
             "Exchanges lost: to capture gaps (gap), otherwise unseen whole (uncaptured: a close, "
             "reset or unmatched answer first), messages not HTTP/1.x (unparseable), events a full "
             "queue dropped (dropped).",
             MetricType::Counter);
  // Reasons are taken as the callback reports them; an empty list yields a family with no samples.
  for (const auto& [reason, n] : h.lost) add(lost, {{"reason", reason}}, double(n));
  out.push_back(std::move(lost));

  MetricFamily open = family("qv_es_connections_open", "Client connections tracked now.", MetricType::Gauge);
  // An unlabelled gauge, since this is a current count that may fall between scrapes rather than a
  // running total.
  add(open, {}, double(h.connectionsOpen));
  out.push_back(std::move(open));
  MetricFamily events =
      family("qv_es_connections_total", "Connections opened and closed, by event.", MetricType::Counter);
  for (const auto& [event, n] : h.connectionEvents) add(events, {{"event", event}}, double(n));
  out.push_back(std::move(events));
  MetricFamily tls =
      family("qv_es_tls_connections_total", "Connections found encrypted.", MetricType::Counter);
  add(tls, {}, double(h.tlsConnections));
  out.push_back(std::move(tls));

  MetricFamily info = family("qv_es_agent_info", "The agent's version.", MetricType::Gauge);
  // An info-style gauge: the value is always 1 and the version is carried in the label.
  add(info, {{"version", version_}}, 1);
  out.push_back(std::move(info));

  // The process families go last, and a scrape lists the families in this order.
  for (MetricFamily& f : ProcessMetrics()) out.push_back(std::move(f));
  return out;
}

}  // namespace qv::exporter

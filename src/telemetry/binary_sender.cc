/*
 * Turns samples into binary packets and runs the stream-side sender task. BinarySender::Send fills
 * a reused observation buffer from the sample and the agent point, then encodes and writes leading
 * runs until the buffer is used up. SendGobsToAggregator picks the packet loop or the stream loop
 * by client kind; the stream loop selects over the sample queue and a statistics ticker until the
 * queue closes.
 */
#include "telemetry/binary_sender.h"

#include "base/format.h"
#include "base/select.h"
#include "log/log.h"
#include "telemetry/binary_protocol.h"
#include "telemetry/packet_pacer.h"

namespace qv::telemetry {

BinarySender::BinarySender(Client& client, std::size_t bufferSize, const AgentPoint& agent,
                           SenderStats& stats)
    : client_(client), agent_(agent), stats_(stats), buf_(bufferSize) {}

void BinarySender::Send(const Sample& s) {
  obs_.Fill(s, agent_, stats_, kMaxBinNameLength);
  auto rest = obs_.View();
  while (!rest.empty()) {
    BinPacket packet = encodeObservationsBinbuf(rest, buf_);
    // A zero count means the next remaining observation cannot fit at all. The rest of the sample
    // is dropped rather than looping forever.
    if (packet.count == 0) {
      stats_.lastError = Error::New("encodeObservationsBinbuf returned 0");
      return;
    }
    rest = rest.subspan(packet.count);
    ++stats_.writes;
    // The counters rise before the write, so a failed packet still counts its write, metrics and
    // bytes.
    stats_.metrics += static_cast<std::int64_t>(packet.count);
    stats_.bytes += static_cast<std::int64_t>(packet.bytes.size());
    Result<std::size_t> r = client_.Write(packet.bytes);
    // A short write is treated as a failure. Reset drops the connection, so the next packet starts
    // on a fresh one instead of after a partial packet.
    if (r.err || r.value != packet.bytes.size()) {
      client_.Reset();
      stats_.RecordWrite(
          r.err ? r.err
                : Error::New(Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes",
                                     packet.count, packet.bytes.size(), r.value)));
    } else {
      stats_.RecordWrite({});
    }
  }
}

namespace aggregator {

namespace {

void sendGobsToAggregatorStream(Client& client, SampleQueue& stats, const AgentPoint& agent,
                                const SenderOptions& options) {
  SenderStats counters;
  counters.checkin = options.checkin;
  counters.fallbackNote = options.fallbackNote;
  BinarySender sender(client, kStreamBufferSize, agent, counters);
  const std::string addr = client.Addr();
  std::unique_ptr<Timer> statsTimer = options.clock->NewTicker(kStatsInterval);
  for (bool open = true; open;) {
    Select()
        .Recv(stats,
              [&](std::optional<Sample> s) {
                // An empty optional means the queue is closed and drained; the loop ends after
                // this Select.
                if (!s) {
                  open = false;
                } else {
                  sender.Send(*s);
                }
              })
        .Recv(statsTimer->C(), [&](auto) { counters.LogAndClear("sendGobsToAggregatorStream", addr, false); })
        .Run();
  }
  // One last statistics line, marked as exiting, after the final sample.
  counters.LogAndClear("sendGobsToAggregatorStream", addr, true);
}

}  // namespace

void SendGobsToAggregator(const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                          const std::string& address, const std::string& agentName,
                          const SenderOptions& options) {
  auto made = NewClient("auto", address);
  if (!made.ok()) log::Fatalln("unable to create client for", address, ":", made.err);
  std::unique_ptr<Client> client = std::move(made.value);
  const AgentPoint agent(agentName);
  if (client->IsPacketOriented()) {
    sendGobsToAggregatorPacket(*client, *stats, agent, options);
  } else {
    sendGobsToAggregatorStream(*client, *stats, agent, options);
  }
  // `done` is closed only after the client is closed, so a waiter sees the link already released.
  client->Close();
  if (done) done->CloseOnce();
}

}  // namespace aggregator

}  // namespace qv::telemetry

/*
 * Formats samples as plain text lines and writes them through a datagram client, and runs the
 * plain-protocol sender task. The task pulls samples off the queue and passes each non-empty one
 * to Send. Send fills the reused observation buffer, builds lines with appendLine and passes each
 * datagram to write. write records every outcome in the SenderStats that the task logs every ten
 * minutes and once at exit.
 */
#include "telemetry/plain_sender.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/panic.h"
#include "base/select.h"
#include "log/log.h"

namespace qv::telemetry {

namespace {

// The shortest decimal that reads back as `v`, never with an exponent: the fewest significant digits
// that identify the double (what the shortest scientific form holds), with the point moved into place
// and zeros filled in, so 1.2345678901234568e20 is "123456789012345680000".
void appendDecimal(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char sci[32];
  // This is the shortest round-trip scientific form; 0.00125 gives "1.25e-03".
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  // p is at 'e'; a '+' sign is stepped over and a '-' is left for from_chars, so "e-03" gives -3.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  const int integerDigits = exponent + 1;
  // For 0.00125, integerDigits is -2, so "0.", two zeros and "125" give "0.00125". For 12.5
  // (digits 125, exponent 1) the last branch writes "12.5". For 100 (digit 1, exponent 2) the
  // middle branch writes "1" and two zeros.
  if (integerDigits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-integerDigits), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (integerDigits >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(integerDigits - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(integerDigits));
    out += '.';
    out.append(digits + integerDigits, static_cast<std::size_t>(n - integerDigits));
  }
}

}  // namespace

PlainSender::PlainSender(Client& client, const AgentPoint& agent, SenderStats& stats)
    : client_(client), agent_(agent), stats_(stats) {
  datagram_.reserve(kInitialBuffer);
}

void PlainSender::Send(const Sample& s) {
  obs_.Fill(s, agent_, stats_);
  auto obs = obs_.View();
  // A sample without points fills nothing, so no empty datagram leaves.
  if (obs.empty()) return;
  datagram_.clear();
  for (const Observation& o : obs) {
    appendLine(o);
    // The size is checked after the line is appended, so a datagram overshoots 507 bytes by at
    // most that one line.
    if (datagram_.size() > kFlushAbove) {
      write();
      datagram_.clear();
    } else {
      datagram_ += '\n';
    }
  }
  if (!datagram_.empty()) write();
  stats_.metrics += static_cast<std::int64_t>(obs.size());
}

void PlainSender::appendLine(const Observation& o) {
  // 24 bytes hold any 64-bit value in decimal.
  if (o.Host != 0) {
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, o.Host);
    datagram_.append(text, end);
    datagram_ += ' ';
  }
  datagram_ += o.Name;
  datagram_ += ' ';
  switch (o.Type) {
    case kTypeCount:
    case kTypeTotal:
    case kTypeGauge:
      appendDecimal(datagram_, o.Value);
      break;
    case kTypeDuration:
      // Nanoseconds divided by 1000 give microseconds: 2500 ns is written as "2.5us".
      appendDecimal(datagram_, o.Value / 1000);
      datagram_ += "us";
      break;
    default:
      ThrowPanic(Sprintf("unknown metric type %q for %s", std::string(1, o.Type), o.Name));
  }
  datagram_ += ' ';
  datagram_ += o.Type;
}

void PlainSender::write() {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(datagram_.data()), datagram_.size());
  Result<std::size_t> r = client_.Write(bytes);
  ++stats_.writes;
  // The byte count is what the client reports, even on failure. A short write is recorded as an
  // error, so the check-in entry reports it.
  stats_.bytes += static_cast<std::int64_t>(r.value);
  if (r.err) {
    stats_.RecordWrite(r.err);
  } else if (r.value != bytes.size()) {
    stats_.RecordWrite(Error::New(
        Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", bytes.size(), r.value)));
  } else {
    stats_.RecordWrite({});
  }
}

namespace aggregator {

Error SendToAggregator(const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                       const std::string& address, const std::string& agentName,
                       const SenderOptions& options) {
  auto made = NewClient("auto", address);
  if (!made.ok()) log::Fatalln("unable to create client for", address, ":", made.err);
  std::unique_ptr<Client> client = std::move(made.value);
  if (!client->IsPacketOriented()) {
    // The client is closed here because the caller never receives it.
    client->Close();
    return Error::New("plain over unix socket not yet supported");
  }

  const AgentPoint agent(agentName);
  SenderStats counters;
  counters.checkin = options.checkin;
  counters.fallbackNote = options.fallbackNote;
  PlainSender sender(*client, agent, counters);
  const std::string addr = client->Addr();
  std::unique_ptr<Timer> statsTimer = options.clock->NewTicker(kStatsInterval);
  for (bool open = true; open;) {
    // Each pass waits for a sample or a statistics tick. A closed queue yields an empty optional,
    // which ends the loop; samples without points are skipped.
    Select()
        .Recv(*stats,
              [&](std::optional<Sample> s) {
                if (!s) {
                  open = false;
                } else if (!s->Points.empty()) {
                  sender.Send(*s);
                }
              })
        .Recv(statsTimer->C(), [&](auto) { counters.LogAndClear("SendToAggregator", addr, false); })
        .Run();
  }
  // The final line covers the last partial interval. done is closed only after the client, so a
  // waiter knows the client is already closed.
  counters.LogAndClear("SendToAggregator", addr, true);
  client->Close();
  if (done) done->CloseOnce();
  return {};
}

}  // namespace aggregator

}  // namespace qv::telemetry

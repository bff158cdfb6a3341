/*
 * Runs the report subcommand. It parses the options and opens the output before any capture is
 * read. It routes warning logs into a NoteSink and feeds each capture file through a connection
 * sniffer in turn. The decoding handler posts query events onto a channel that one thread drains
 * into the Aggregator. Another thread counts connection opens and encrypted connections from a
 * second channel. Only after the handler factory is dropped, both channels are closed and both
 * threads joined are the counters read, gathered into a CaptureHealth and rendered as JSON, HTML
 * or text.
 */
#include "report/report_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/signal.h"
#include "capture/tcp_packet_generator.h"
#include "es/es_decoder.h"
#include "log/log.h"
#include "log/sink.h"
#include "report/aggregator.h"
#include "report/capture_input.h"
#include "report/html_report.h"
#include "report/report_document.h"
#include "report/report_options.h"
#include "report/text_report.h"
#include "tcp/capture_devices.h"
#include "tcp/connection_sniffer.h"
#include "tcp/netdevice.h"
#include "tcp/sniffer_factory.h"

namespace qv::report {
namespace {

// Connections tracked at once (the table is sized for them up front); the least recently used one goes
// beyond this, its open exchanges counted as lost.
constexpr int kMaxConnections = 1 << 16;
// Capacity of the query-event channel between the decoding handler and the adding thread.
constexpr std::size_t kEventQueue = 1 << 16;

void Fail(const std::string& message) { std::fprintf(stderr, "qv-es-query report: %s\n", message.c_str()); }

// Keeps the warnings the packet path logs (a truncated file, a libpcap failure) for the report's notes.
class NoteSink final : public log::Sink {
 public:
  Error Write(std::string_view line) override {
    // Drops everything up to the first "] " and any trailing line breaks. At most 32 notes are
    // kept between Take calls; later ones are discarded.
    const std::size_t at = line.find("] ");
    std::string_view body = at == std::string_view::npos ? line : line.substr(at + 2);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    // The lock guards notes_ against a Take that runs at the same time.
    std::lock_guard lock(mu_);
    if (notes_.size() < 32) notes_.emplace_back(body);
    return {};
  }
  // Hands over the notes gathered so far. RunReport calls it after each file, so each note can
  // carry that file's path.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(notes_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// The progress line: file bytes read, share of the file, exchanges so far and the read rate.
class Progress {
 public:
  Progress(const CaptureInput& input, const std::atomic<std::uint64_t>& exchanges)
      : input_(input), exchanges_(exchanges), done_(MakeSignal()) {
    // Draws only when standard error is a terminal; otherwise no thread starts, and the destructor
    // only closes the signal.
    if (::isatty(2) == 1) thread_ = std::thread([this] { run(); });
  }
  // Closing the signal ends run's wait. After the join the progress line is erased, so later
  // output starts on a clean line.
  ~Progress() {
    done_->Close();
    if (thread_.joinable()) {
      thread_.join();
      std::fprintf(stderr, "\r\033[K");
    }
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    // Redraws every 250 ms until the signal closes. The rate is bytes read per second of wall time
    // since the start.
    while (!done_->WaitFor(std::chrono::milliseconds(250))) {
      const std::uint64_t at = input_.Position();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double mb = static_cast<double>(at) / 1e6;
      // A size of 0 is taken as an unknown total, so the line leaves out the total and the
      // percentage.
      if (input_.Size() > 0) {
        std::fprintf(stderr, "\r\033[K%s: %.1f MB of %.1f MB (%.0f%%), %llu exchanges, %.1f MB/s",
                     input_.Path().c_str(), mb, static_cast<double>(input_.Size()) / 1e6,
                     100.0 * static_cast<double>(at) / static_cast<double>(input_.Size()),
                     static_cast<unsigned long long>(exchanges_.load()), s > 0 ? mb / s : 0.0);
      } else {
        std::fprintf(stderr, "\r\033[K%s: %.1f MB, %llu exchanges, %.1f MB/s", input_.Path().c_str(), mb,
                     static_cast<unsigned long long>(exchanges_.load()), s > 0 ? mb / s : 0.0);
      }
    }
  }

  const CaptureInput& input_;
  const std::atomic<std::uint64_t>& exchanges_;
  std::shared_ptr<Signal> done_;
  std::thread thread_;
};

// Where the report goes: standard output, or a file written beside its final name and renamed into
// place once complete, so that a failed run leaves an earlier report alone. Opened before the captures
// are read, so that an output that cannot be written fails at once.
class Output {
 public:
  Error Open(const std::string& path) {
    // Empty or "-" leaves path_ empty, which Write takes to mean standard output.
    if (path.empty() || path == "-") return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A device or a pipe (/dev/null, /dev/stdout) is written as it is.
      file_.open(path, std::ios::binary);
      if (!file_) return Error::New("cannot write the report to " + path + ": " + std::strerror(errno));
      path_ = path;
      return {};
    }
    path_ = path;
    partial_ = path + ".partial";
    // A regular file, or one that does not exist yet, is written to path.partial and renamed over
    // path only in Write.
    file_.open(partial_, std::ios::binary | std::ios::trunc);
    if (!file_) return Error::New("cannot write the report to " + path + ": " + std::strerror(errno));
    return {};
  }
  // Write closes the file, so the whole report goes in one call.
  Error Write(const std::string& text) {
    if (path_.empty()) {
      if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return Error::New("cannot write the report to standard output");
      }
      return {};
    }
    file_ << text;
    file_.close();
    // If the write or the rename fails, partial_ stays set, so the destructor removes the partial
    // file.
    if (!file_.good() || (!partial_.empty() && std::rename(partial_.c_str(), path_.c_str()) != 0)) {
      return Error::New("cannot write the report to " + path_ + ": " + std::strerror(errno));
    }
    partial_.clear();
    return {};
  }
  ~Output() {
    if (!partial_.empty()) std::remove(partial_.c_str());
  }

 private:
  std::string path_;
  std::string partial_;
  std::ofstream file_;
};

}  // namespace

int RunReport(const std::vector<std::string>& args) {
  auto parsed = ParseReportOptions(args);
  if (parsed.err) {
    Fail(parsed.err.Message());
    return 1;
  }
  const ReportOptions& o = parsed.value;
  if (o.help) {
    std::fputs(ReportUsage().c_str(), stdout);
    return 0;
  }
  const tcp::Netdevice device = tcp::DenormalizeBindings(o.bindings, true, true, tcp::kTestDevice);
  // A binding list that names no endpoint is refused before the output is opened or any capture is
  // read.
  if (device.Binds.empty()) {
    Fail("--binding: \"" + o.bindings + "\" names no server endpoint; give HOST:PORT[,...]");
    return 1;
  }

  Output output;
  if (Error err = output.Open(o.output)) {
    Fail(err.Message());
    return 1;
  }

  // At warning level only warnings and errors reach the sink, and through it the report's notes.
  log::SetLevel(log::LogLevel::kWarn);
  auto notes = std::make_shared<NoteSink>();
  // The logger takes ownership of the sink it is given. A small forwarding sink goes to the
  // logger, while RunReport keeps the NoteSink through the shared pointer. The previous sink is
  // put back once the captures are read.
  struct NoteSinkRef final : log::Sink {
    std::shared_ptr<NoteSink> sink;
    Error Write(std::string_view line) override { return sink->Write(line); }
  };
  auto ref = std::make_unique<NoteSinkRef>();
  ref->sink = notes;
  std::unique_ptr<log::Sink> previous = log::SetOutput(std::move(ref));

  Aggregator agg(o.window);
  std::atomic<std::uint64_t> exchanges{0};
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(kEventQueue);
  auto connEvents = MakeChan<tcp::ConnectionState>(4096);
  // Recv yields empty once the channel is closed and drained, which ends the loop. The counter is
  // relaxed because only the progress line reads it.
  std::thread adder([&] {
    while (auto e = events->Recv()) {
      agg.Add(**e);
      exchanges.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::uint64_t connections = 0, tls = 0;
  // connections and tls are plain integers: only this thread writes them, and RunReport reads them
  // after the join.
  std::thread connCounter([&] {
    while (auto c = connEvents->Recv()) {
      if (*c == tcp::ConnectionState::ConnOpenSyn || *c == tcp::ConnectionState::ConnOpenNoSyn) ++connections;
      if (*c == tcp::ConnectionState::ConnEncrypted) ++tls;
    }
  });
  auto counters = std::make_shared<es::DecodeCounters>();
  tcp::SnifferSettings settings;
  settings.supportIPv6 = true;
  // Events reach the adding thread in batches (EventOutbox), which wakes it once per batch; the last
  // batch goes to the queue when the last handler goes, before the queue is closed below.
  settings.handlerFactory = es::NewEsDecodingHandlerFactory({.events = events, .counters = counters});
  // The byte counters are process-wide, so the report uses the difference across the run.
  const tcp::GlobalStats bytesBefore = tcp::GetGlobalStats();

  std::vector<std::string> fileNotes;
  std::string failure;
  // The first capture that cannot be opened or sniffed stops the loop. The threads are still
  // stopped and the logger restored before the failure is reported.
  for (const std::string& path : o.captures) {
    auto input = CaptureInput::Open(path);
    if (input.err) {
      failure = input.err.Message();
      break;
    }
    auto made = tcp::newSnifferOnSource(
        std::make_unique<capture::LibpcapTcpPacketGenerator>(input.value->TakeHandle()), device, settings);
    if (made.err) {
      failure = path + ": " + made.err.Message();
      break;
    }
    made.value->SetSyncMode(tcp::CapSyncMode::Sync);
    made.value->SetConnectionEvent(connEvents);
    {
      // The progress line lives only while this file is read, so its thread stops before the next
      // file opens.
      Progress progress(*input.value, exchanges);
      made.value->Run(kMaxConnections);
    }
    // A read error partway through still leaves a report, with a note saying the file was read up
    // to that point.
    if (Error err = input.value->Finish())
      fileNotes.push_back(path + ": " + err.Message() + " (read up to there)");
    for (std::string& n : notes->Take()) fileNotes.push_back(path + ": " + n);
  }
  settings.handlerFactory = nullptr;  // the factory's outbox and counters go with it
  events->Close();
  connEvents->Close();
  adder.join();
  connCounter.join();
  log::SetOutput(std::move(previous));
  if (!failure.empty()) {
    Fail(failure);
    return 1;
  }

  const es::DecodeCountsSnapshot counts = counters->Snapshot();
  const tcp::GlobalStats bytesAfter = tcp::GetGlobalStats();
  CaptureHealth health;
  health.exchangesLostToGaps = counts.exchangesLostToGaps;
  // Exchanges lost for other reasons are all losses minus those lost to gaps.
  health.exchangesLostOther = counts.exchangesLost - counts.exchangesLostToGaps;
  health.bytesUncaptured = counts.bytesUncaptured;
  health.messagesUnparseable = counts.unparseableMessages;
  health.bytesSkipped = counts.bytesSkipped;
  health.eventsDropped = counts.eventsDropped;
  health.tlsConnections = tls;
  health.connections = connections;
  health.requestBytes = bytesAfter.requestBytes - bytesBefore.requestBytes;
  health.responseBytes = bytesAfter.responseBytes - bytesBefore.responseBytes;
  health.notes = std::move(fileNotes);
  // With no exchanges, the note says either that --since and --until excluded them all or that
  // nothing matched the binding.
  if (agg.Exchanges() == 0) {
    health.notes.push_back(agg.OutsideWindow() > 0 ? "no exchanges between --since and --until"
                                                   : "no exchanges with " + o.bindings +
                                                         " in the capture: is the binding right?");
  }
  // Every note is also printed to standard error with a "note: " prefix.
  for (const std::string& n : health.notes) Fail("note: " + n);

  // Unless --top is given, the text report lists 20 shapes and the other formats pass 0.
  DocumentSettings ds{o.captures, o.bindings, o.by, o.top.value_or(o.format == Format::kText ? 20 : 0)};
  const Json doc = ReportDocument(agg, health, ds);
  std::string text;
  switch (o.format) {
    case Format::kJson:
      // The JSON is indented by one space per level and ends with a newline.
      text = doc.dump(1) + "\n";
      break;
    case Format::kHtml:
      text = RenderHtml(doc);
      break;
    case Format::kText:
      text = RenderText(doc);
      break;
  }
  // The output is written last, so a failure at any earlier step leaves an existing report file
  // untouched.
  if (Error err = output.Write(text)) {
    Fail(err.Message());
    return 1;
  }
  return 0;
}

}  // namespace qv::report

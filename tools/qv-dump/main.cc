// qv-dump: the capture companion of qv-es-query. It holds the capture privilege (the file capability
// cap_net_raw) so that the agent need not: it captures with libpcap on the "any" device, never
// promiscuous, with the agent's filter and writes a libpcap capture stream to its standard output, one
// flush per batch of frames, until it is told to stop (SIGTERM, SIGINT, SIGHUP), its reader goes away
// (SIGPIPE or a failed write) or the process that started it ends.
//
//   qv-dump -i any -B MIB -s SNAPLEN [-q] [-p] [-n] -w - -f FILTER
//
// Whoever may run it gets to capture and nothing more: no other device (libpcap also opens netfilter
// logs and queues or D-Bus connections by device name), no promiscuous mode, and a bounded ring.
//
// Exit status: 0 after a stop, 1 when capture cannot start or fails, 2 for a bad command line.
// Messages go to standard error, which the agent copies into its log.

#include <linux/capability.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;
constexpr int kMaxSnaplen = 262144;
// The kernel ring is locked in memory whatever the caller's memory limits say.
constexpr long kMaxBufferMiB = 512;
constexpr char kDevice[] = "any";
// With immediate mode frames are handed over as they come; the timeout only bounds a quiet wait.
constexpr int kReadTimeoutMs = 100;

pcap_t* g_handle = nullptr;
volatile sig_atomic_t g_stopSignal = 0;

void onStopSignal(int sig) {
  g_stopSignal = sig;
  // Sets a flag and wakes the capture wait; safe in a signal handler.
  if (g_handle != nullptr) pcap_breakloop(g_handle);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("qv-dump: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

[[noreturn]] void usage(const char* problem) {
  say("%s", problem);
  std::fputs("usage: qv-dump -i any -B MIB -s SNAPLEN [-q] [-p] [-n] -w - -f FILTER\n", stderr);
  std::exit(kStatusUsage);
}

bool parseNumber(const char* text, long low, long high, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

struct Args {
  std::string device;
  long bufferMiB = 0;  // 0: libpcap's default
  long snaplen = 0;
  std::string output;
  std::string filter;
  bool haveFilter = false;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  opterr = 0;
  int c;
  // "+": options end at the first operand instead of being permuted past it.
  while ((c = getopt(argc, argv, "+:i:B:s:qpnw:f:")) != -1) {
    switch (c) {
      case 'i':
        a.device = optarg;
        break;
      case 'B':
        if (!parseNumber(optarg, 0, kMaxBufferMiB, a.bufferMiB))
          usage("-B takes a buffer size in MiB (0 to 512)");
        break;
      case 's':
        if (!parseNumber(optarg, 1, kMaxSnaplen, a.snaplen))
          usage("-s takes a snapshot length (1 to 262144)");
        break;
      case 'q':  // quiet: this program prints no per-frame lines anyway
      case 'n':  // no name resolution: this program resolves nothing
      case 'p':  // not promiscuous: it never is
        break;
      case 'w':
        a.output = optarg;
        break;
      case 'f':
        a.filter = optarg;
        a.haveFilter = true;
        break;
      case ':':
        usage((std::string("option -") + static_cast<char>(optopt) + " needs a value").c_str());
      default:
        usage((std::string("unknown option -") + static_cast<char>(optopt)).c_str());
    }
  }
  if (optind < argc) usage((std::string("unexpected argument \"") + argv[optind] + "\"").c_str());
  if (a.device.empty()) usage("-i any is required");
  if (a.device != kDevice) usage("only -i any (every interface) is supported");
  if (a.snaplen == 0) usage("-s SNAPLEN is required");
  if (a.output != "-") usage("only -w - (the capture stream on standard output) is supported");
  if (!a.haveFilter) usage("-f FILTER is required");
  return a;
}

// The capture socket is open once the handle is active; nothing after that needs a capability, so
// all of them go (effective, permitted and inheritable).
bool dropCapabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

// Ends this process when the one that started it ends. Set after exec, because the kernel clears it
// when a program with file capabilities is executed. The second parent check covers a parent that
// ends while the setting is made; one that ended even earlier closed the reading end of the stream
// with it, and the first write (the stream header) ends this program.
void followParent() {
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    say("cannot follow the parent process: %s", std::strerror(errno));
  if (getppid() != parent) std::exit(0);
}

void installSignals() {
  // The agent may have blocked its termination signals; the mask is inherited across exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write or wait returns at once
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

pcap_t* openDevice(const Args& a) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(a.device.c_str(), errbuf);
  if (p == nullptr) {
    say("%s", errbuf);
    return nullptr;
  }
  pcap_set_snaplen(p, static_cast<int>(a.snaplen));
  pcap_set_promisc(p, 0);
  pcap_set_timeout(p, kReadTimeoutMs);
  // Frames must not wait in the kernel ring: the agent follows connections as they happen.
  pcap_set_immediate_mode(p, 1);
  // At most 512 MiB: the byte count fits an int.
  if (a.bufferMiB > 0) pcap_set_buffer_size(p, static_cast<int>(a.bufferMiB * 1024 * 1024));
  const int rc = pcap_activate(p);
  if (rc < 0) {
    const char* detail = pcap_geterr(p);
    say("%s: %s%s%s", a.device.c_str(), pcap_statustostr(rc), *detail != '\0' ? ": " : "", detail);
    pcap_close(p);
    return nullptr;
  }
  if (rc > 0) say("%s: warning: %s (%s)", a.device.c_str(), pcap_statustostr(rc), pcap_geterr(p));
  return p;
}

bool installFilter(pcap_t* p, const std::string& filter) {
  bpf_program program{};
  if (pcap_compile(p, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    say("bad filter: %s", pcap_geterr(p));
    return false;
  }
  const bool ok = pcap_setfilter(p, &program) == 0;
  if (!ok) say("cannot install the filter: %s", pcap_geterr(p));
  pcap_freecode(&program);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  followParent();
  installSignals();
  const Args args = parseArgs(argc, argv);

  pcap_t* p = openDevice(args);
  if (p == nullptr) return kStatusFailed;
  g_handle = p;
  // Capturing on with capabilities left would hand them to whatever the capture code can be made to do.
  if (!dropCapabilities()) {
    say("cannot drop capabilities: %s", std::strerror(errno));
    g_handle = nullptr;
    pcap_close(p);
    return kStatusFailed;
  }
  if (!installFilter(p, args.filter)) {
    pcap_close(p);
    return kStatusFailed;
  }

  pcap_dumper_t* out = pcap_dump_fopen(p, stdout);
  if (out == nullptr) {
    say("cannot write the capture stream: %s", pcap_geterr(p));
    pcap_close(p);
    return kStatusFailed;
  }
  // The stream header reaches the reader at once: it tells the agent the capture is running.
  bool writing = pcap_dump_flush(out) == 0;
  const int dlt = pcap_datalink(p);
  const char* dltName = pcap_datalink_val_to_name(dlt);
  say("listening on %s, link-type %s (%d), snapshot length %d bytes", args.device.c_str(),
      dltName != nullptr ? dltName : "?", dlt, pcap_snapshot(p));

  int status = 0;
  while (writing && g_stopSignal == 0) {
    const int n = pcap_dispatch(p, -1, pcap_dump, reinterpret_cast<u_char*>(out));
    if (n == PCAP_ERROR_BREAK) break;
    if (n < 0) {
      say("capture failed: %s", pcap_geterr(p));
      status = kStatusFailed;
      break;
    }
    // A reader that went away ends the capture quietly (SIGPIPE, or EPIPE if it is ignored).
    if (n > 0 && pcap_dump_flush(out) != 0) writing = false;
  }

  pcap_stat st{};
  if (pcap_stats(p, &st) == 0) {
    say("%u packets received by filter, %u packets dropped by kernel, %u by interface", st.ps_recv,
        st.ps_drop, st.ps_ifdrop);
  }
  if (g_stopSignal != 0)
    say("stopped by signal %d (%s)", static_cast<int>(g_stopSignal), sigabbrev_np(g_stopSignal));
  if (!writing && g_stopSignal == 0) say("the reader of the capture stream went away");
  pcap_dump_close(out);
  g_handle = nullptr;
  pcap_close(p);
  return status;
}

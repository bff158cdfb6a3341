/*
 * Implements the libpcap-backed capture handle. The factories open a live device, a named capture
 * file or a caller's descriptor, and each successful offline open goes through openedWith, which
 * installs the pcap_t and its page-aligned stdio buffer under the handle's lock. The three loop
 * entry points all run through runLoop, which hands libpcap a static handler with the handle
 * itself as the user pointer. Each handler counts the frame, decodes it with NewPacketAllocless
 * and passes the record on, breaking the loop when the consumer returns true. Decode failures go
 * to per-status atomic counters, which Getstats merges with libpcap's own counts. Interface
 * listing converts libpcap's device list under a process-wide mutex.
 */
#include "capture/pcap.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "log/log.h"

namespace qv::capture {
namespace {

// libpcap's own stream reads a file 4 KiB at a time, and on a capture file those read calls cost more
// than everything else; a 1 MiB stdio buffer makes them rare. glibc ignores the size without a buffer
// of ours, so the buffer is given explicitly and must outlive the stream.
constexpr std::size_t kReadBufferBytes = 1 << 20;
// The kernel copies a read into a buffer 16 bytes past a page boundary (where malloc puts a large
// block) three to four times slower than into an aligned one, and that copy is most of a file read.
constexpr std::align_val_t kReadBufferAlign{4096};

// Allocates the block page-aligned and installs it as the stream's fully buffered area. When
// setvbuf refuses, the local block is freed on return and the stream keeps its own buffer, so the
// caller gets nullptr.
Pcap::ReadBuffer bigBuffer(std::FILE* stream) {
  Pcap::ReadBuffer buffer(static_cast<char*>(::operator new[](kReadBufferBytes, kReadBufferAlign)));
  if (std::setvbuf(stream, buffer.get(), _IOFBF, kReadBufferBytes) != 0) return nullptr;
  return buffer;
}

Error closedHandle() { return Error::New("pcap handle is closed"); }

Error errnum(int code) { return Error::New("(errnum=" + std::to_string(code) + ")"); }

Error invalidDlt(int dlt) { return Error::New("invalid DLT " + std::to_string(dlt)); }

// libpcap's interface listing is not safe to call concurrently.
std::mutex& findAllDevsMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Memory from the aligned operator new[] must be released by the aligned operator delete[] with
// the same alignment value, kReadBufferAlign.
void Pcap::ReadBufferDelete::operator()(char* p) const { ::operator delete[](p, kReadBufferAlign); }

Pcap::~Pcap() { Close(); }

// If pcap_create fails, cptr_ stays null, so every setter and Activate called on the returned
// handle reports a closed handle.
Result<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  auto h = std::make_unique<Pcap>(Key{});
  h->device_ = device;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(device.c_str(), errbuf);
  if (p == nullptr) return {std::move(h), Error::New(errbuf)};
  h->cptr_ = p;
  return {std::move(h), {}};
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& path, int fd) {
  auto h = std::make_unique<Pcap>(Key{});
  if (!path.empty()) {
    h->fileName_ = path;
    Error err = h->OpenFile();
    return {std::move(h), std::move(err)};
  }
  if (fd < 0) return {nullptr, Error::New("OpenOffline: no file name and no open file")};
  const int flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK belongs to the open file description, which the duplicate below shares, so the
  // caller's descriptor becomes blocking too. Without this, a stdio read on an empty pipe fails
  // with EAGAIN instead of waiting.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // libpcap closes the stream it reads; it gets a duplicate so that the caller's descriptor stays its own.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return {nullptr, Error::New(std::string("dup: ") + std::strerror(errno))};
  std::FILE* stream = fdopen(own, "rb");
  // Before fdopen succeeds the duplicate must be closed by hand; after it, the stream owns the
  // descriptor and fclose closes it.
  if (stream == nullptr) {
    ::close(own);
    return {nullptr, Error::New(std::string("fdopen: ") + std::strerror(errno))};
  }
  ReadBuffer buffer = bigBuffer(stream);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline(stream, errbuf);
  if (p == nullptr) {
    // fclose runs before the local buffer is destroyed at return, so the stream never touches
    // freed memory.
    std::fclose(stream);
    return {nullptr, Error::New(errbuf)};
  }
  // openedWith closes p itself on failure, and the buffer moved into it is destroyed afterwards,
  // so nothing more is released here.
  if (Error err = h->openedWith(p, std::move(buffer))) return {nullptr, std::move(err)};
  return {std::move(h), {}};
}

Error Pcap::OpenFile() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Standard input goes through libpcap's own open and gets no large buffer.
  if (fileName_ == "-") {  // libpcap's name for standard input
    pcap_t* p = pcap_open_offline(fileName_.c_str(), errbuf);
    if (p == nullptr) return Error::New(errbuf);
    return openedWith(p);
  }
  // The "e" mode flag is glibc's close-on-exec, matching the F_DUPFD_CLOEXEC used for descriptors.
  std::FILE* stream = std::fopen(fileName_.c_str(), "rbe");
  if (stream == nullptr) return Error::New(fileName_ + ": " + std::strerror(errno));  // libpcap's own form
  ReadBuffer buffer = bigBuffer(stream);
  pcap_t* p = pcap_fopen_offline(stream, errbuf);
  if (p == nullptr) {
    std::fclose(stream);
    return Error::New(errbuf);
  }
  return openedWith(p, std::move(buffer));
}

// A negative link type is rejected before the handle changes, and p is closed so it does not leak.
// On a reopen the previous pcap_t is closed first; the move assignment of readBuffer_ then frees
// the old buffer only after pcap_close has closed the stream that read into it.
Error Pcap::openedWith(pcap_t* p, ReadBuffer readBuffer) {
  const int dlt = pcap_datalink(p);
  if (dlt < 0) {
    pcap_close(p);
    return invalidDlt(dlt);
  }
  std::lock_guard lock(m_);
  if (cptr_ != nullptr) pcap_close(cptr_);
  cptr_ = p;
  readBuffer_ = std::move(readBuffer);
  snaplen_ = pcap_snapshot(p);
  datalinkType_ = dlt;
  return {};
}

Error Pcap::SetSnaplen(int snaplen) {
  if (cptr_ == nullptr) return closedHandle();
  // The value is stored only after libpcap accepts it, so the getters report what libpcap was
  // given.
  if (const int r = pcap_set_snaplen(cptr_, snaplen); r != 0) return errnum(r);
  snaplen_ = snaplen;
  return {};
}

Error Pcap::SetPromisc(bool on) {
  if (cptr_ == nullptr) return closedHandle();
  if (const int r = pcap_set_promisc(cptr_, on ? 1 : 0); r != 0) return errnum(r);
  promisc_ = on ? 1 : 0;
  return {};
}

Error Pcap::SetTimeout(int milliseconds) {
  if (cptr_ == nullptr) return closedHandle();
  if (const int r = pcap_set_timeout(cptr_, milliseconds); r != 0) return errnum(r);
  timeout_ = milliseconds;
  return {};
}

Error Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return Error::New("negative buffer size");
  if (cptr_ == nullptr) return closedHandle();
  // Here only a negative libpcap result counts as failure.
  if (const int r = pcap_set_buffer_size(cptr_, bytes); r < 0) return errnum(r);
  return {};
}

Error Pcap::Activate() {
  if (cptr_ == nullptr) return closedHandle();
  // Any nonzero result, including libpcap's positive warnings, returns early, and the link type is
  // left as it was.
  if (const int r = pcap_activate(cptr_); r != 0) return errnum(r);
  datalinkType_ = pcap_datalink(cptr_);
  // The negative value stays in datalinkType_ and is what Datalink then reports.
  if (datalinkType_ < 0) return invalidDlt(datalinkType_);
  return {};
}

void Pcap::Close() {
  std::lock_guard lock(m_);
  if (cptr_ == nullptr) return;
  // pcap_close closes an offline stream before reset frees the buffer that stream reads into; the
  // reverse order would let fclose touch freed memory.
  pcap_close(cptr_);
  cptr_ = nullptr;
  readBuffer_.reset();
}

int Pcap::Datalink() const { return datalinkType_; }

Error Pcap::GetErr() const {
  return Error::New(cptr_ != nullptr ? pcap_geterr(cptr_) : "pcap handle is closed");
}

Result<std::uint32_t> Pcap::Setfilter(const std::string& expression) {
  if (cptr_ == nullptr) return {0, GetErr()};
  bpf_program program{};
  // bf_len is read before pcap_setfilter because the program is freed right after. pcap_setfilter
  // keeps its own copy, so the program is freed whether or not installing succeeded.
  if (pcap_compile(cptr_, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return {0, GetErr()};
  const std::uint32_t instructions = program.bf_len;
  const int r = pcap_setfilter(cptr_, &program);
  pcap_freecode(&program);
  if (r == -1) return {0, GetErr()};
  filters_.push_back(expression);
  return {instructions, {}};
}

void Pcap::callbackLoop(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  reinterpret_cast<Pcap*>(user)->goCallbackLoop(header, bytes);
}

void Pcap::callbackLoopAllocless(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  reinterpret_cast<Pcap*>(user)->goCallbackLoopAllocless(header, bytes);
}

// Same steps as goCallbackLoopAllocless, but calls the sink directly. packet_ is reused, so the
// sink sees the same object on every frame.
void Pcap::callbackLoopSink(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  self->countFrame();
  const PktDecodeStatus status = NewPacketAllocless(*header, bytes, self->datalinkType_, self->packet_);
  if (status != PktDecodeStatus::kOk) {
    self->countError(status);
    return;
  }
  if (self->loopSink_->OnPacket(self->packet_)) self->BreakLoop();
}

pcap_handler Pcap::getCallbackLoop() { return &Pcap::callbackLoop; }

pcap_handler Pcap::getCallbackLoopAllocless() { return &Pcap::callbackLoopAllocless; }

void Pcap::countError(PktDecodeStatus status) {
  // The status indexes pktErr_, so any status passed here must be below kPktDecodeStatusCount.
  pktErr_[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

void Pcap::goCallbackLoopAllocless(const pcap_pkthdr* header, const u_char* bytes) {
  countFrame();
  const PktDecodeStatus status = NewPacketAllocless(*header, bytes, datalinkType_, packet_);
  if (status != PktDecodeStatus::kOk) {
    countError(status);
    return;
  }
  if (loopCallback_(packet_)) BreakLoop();
}

// Decodes into a stack record. Every decode failure is counted as unknown, whatever status
// NewPacketAllocless reported, whereas the allocation-free paths count the actual status.
void Pcap::goCallbackLoop(const pcap_pkthdr* header, const u_char* bytes) {
  countFrame();
  TcpPacket packet;
  if (NewPacketAllocless(*header, bytes, datalinkType_, packet) != PktDecodeStatus::kOk) {
    countError(PktDecodeStatus::kUnknown);
    return;
  }
  // The frame buffer is libpcap's and is reused; a record the consumer may keep owns its payload.
  packet.Save();
  if (loopCallback_(packet)) BreakLoop();
}

void Pcap::runLoop(int count, PacketConsumer consumer, pcap_handler handler) {
  // The consumer is stored before the null check so that the handlers find it. pcap_loop returns 0
  // when count frames were read or the file ended, -2 after BreakLoop and -1 on error; only -1 is
  // logged.
  loopCallback_ = std::move(consumer);
  if (cptr_ == nullptr) {
    log::Warnf("pcap_loop failure: %s", GetErr().Message());
    return;
  }
  if (pcap_loop(cptr_, count, handler, reinterpret_cast<u_char*>(this)) == -1) {
    log::Warnf("pcap_loop failure: %s", GetErr().Message());
  }
}

void Pcap::LoopWithCallback(int count, PacketConsumer consumer) {
  runLoop(count, std::move(consumer), getCallbackLoop());
}

void Pcap::LoopWithCallbackAllocless(int count, PacketConsumer consumer) {
  runLoop(count, std::move(consumer), getCallbackLoopAllocless());
}

void Pcap::LoopWithSinkAllocless(int count, PacketSink& sink) {
  // loopSink_ is set only while the loop runs. runLoop stores a null consumer because the sink
  // handler never calls loopCallback_.
  loopSink_ = &sink;
  runLoop(count, nullptr, &Pcap::callbackLoopSink);
  loopSink_ = nullptr;
}

// pcap_breakloop only sets a flag and wakes the capture socket's poll, so it is called directly: it
// cannot block on the loop, from the consumer or from another task.
Error Pcap::BreakLoop() {
  std::lock_guard lock(m_);
  if (cptr_ == nullptr) return closedHandle();
  pcap_breakloop(cptr_);
  return {};
}

Pcap::Next Pcap::NextEx2() {
  Next next;
  // A closed handle is reported as PCAP_ERROR, the same -1 that libpcap gives for a read error.
  if (cptr_ == nullptr) {
    next.result = PCAP_ERROR;
    return next;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  next.result = pcap_next_ex(cptr_, &header, &bytes);
  if (next.result != 1) return next;
  countFrame();
  // A link type still at -1 is read from the handle at this point.
  if (datalinkType_ == -1) datalinkType_ = pcap_datalink(cptr_);
  if (NewPacketAllocless(*header, bytes, datalinkType_, next.packet) != PktDecodeStatus::kOk) {
    countError(PktDecodeStatus::kUnknown);
    // A fresh Next has result 0, so the half-decoded record is dropped and the caller sees the
    // same value as a timeout.
    return Next{};
  }
  next.packet.Save();
  return next;
}

Result<Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard lock(m_);
    if (cptr_ == nullptr) return {{}, closedHandle()};
    if (pcap_stats(cptr_, &ps) == -1) return {{}, GetErr()};
  }
  Stat s;
  // Reports each nonzero counter for status codes 1 up to kPktDecodeStatusCount - 1 under its
  // ToString name; slot 0 is never read here.
  for (int code = 1; code < kPktDecodeStatusCount; ++code) {
    const std::uint32_t n = pktErr_[static_cast<std::size_t>(code)].load(std::memory_order_relaxed);
    if (n != 0) s.DecodeErr.emplace(ToString(static_cast<PktDecodeStatus>(code)), n);
  }
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return {std::move(s), {}};
}

// Example: a loopback entry with one IPv4 and one IPv6 address gives one Interface with the
// loopback and up flags and two address vectors of 4 and 16 bytes. An entry with only link-layer
// addresses is dropped. Every kept entry gets kInterfaceUp whatever libpcap's flags say.
std::vector<Interface> ConvertPcapInterfaces(const pcap_if_t* list) {
  std::vector<Interface> out;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
    // break ends the whole listing, not just this entry.
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface itf;
    itf.Name = d->name;
    if (d->description != nullptr) itf.Description = d->description;
    if ((d->flags & PCAP_IF_LOOPBACK) != 0) {
      itf.Flags |= kInterfaceLoopback;
      itf.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      itf.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    itf.Flags |= kInterfaceUp;
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      if (a->addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        itf.Addresses.emplace_back(b, b + 4);
      } else if (a->addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
        itf.Addresses.emplace_back(b, b + 16);
      }
    }
    if (!itf.Addresses.empty()) out.push_back(std::move(itf));
  }
  return out;
}

Result<std::vector<Interface>> Pcap::FindAllDevs() {
  std::lock_guard lock(findAllDevsMutex());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* list = nullptr;
  // A successful call that lists nothing is also an error, carrying errbuf as libpcap left it. The
  // list is freed whenever one was allocated.
  if (pcap_findalldevs(&list, errbuf) != 0 || list == nullptr) {
    if (list != nullptr) pcap_freealldevs(list);
    return {{}, Error::New(errbuf)};
  }
  std::vector<Interface> out = ConvertPcapInterfaces(list);
  pcap_freealldevs(list);
  return {std::move(out), {}};
}

// A failed listing and a missing name both give EndOfInput, so the result does not tell the two
// cases apart.
Result<Interface> Pcap::FindOneDev(const std::string& name) {
  auto all = FindAllDevs();
  if (all.ok()) {
    for (Interface& itf : all.value) {
      if (itf.Name == name) return {std::move(itf), {}};
    }
  }
  return {{}, EndOfInput()};
}

}  // namespace qv::capture

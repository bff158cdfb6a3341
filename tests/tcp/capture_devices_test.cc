// Capture devices over injected interface lists: the expansion of bindings per device with the IPv6
// decision, the log lines and quiet mode, the fingerprint, the device list and the interface log;
// and, at the end, the same over this machine's real interfaces.

#include "tcp/capture_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "bind_test_support.h"
#include "tcp/bindings.h"

namespace qv::tcp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Logged;

// Each interface stands for one case. lo has IPv4 and IPv6. eth0 has IPv4 and a link-local IPv6.
// v6only has only a global IPv6, and wild6's only address is the IPv6 wildcard. odd has no flags
// and an unparsable address, and bare has no address at all.
std::vector<OsInterface> Host() {
  return {{"lo", 1, kFlagUp | kFlagLoopback | kFlagRunning, {"127.0.0.1/8", "::1/128"}},
          {"eth0", 2, kFlagUp | kFlagBroadcast | kFlagMulticast, {"10.0.0.5/24", "fe80::1/64"}},
          {"v6only", 3, kFlagUp, {"2001:db8::6/64"}},
          {"wild6", 4, kFlagUp, {"::/0"}},
          {"odd", 5, 0, {"garbage/8"}},
          {"bare", 6, kFlagUp, {}}};
}

// Sources answering from the test, counting name-space entries and releases.
struct Fake {
  // The sources below read these fields each time they are called. A test can therefore change
  // them after the DeviceDiscovery exists and affect its next call.
  std::vector<OsInterface> interfaces = Host();
  Error interfacesErr;
  // The capture-library list starts with lo and one IPv4 address only; some tests append eth0 to
  // it.
  std::vector<capture::Interface> pcap = {
      {"lo", "", {}, {{127, 0, 0, 1}}, capture::kInterfaceUp | capture::kInterfaceLoopback}};
  Error pcapErr;
  std::map<std::string, std::vector<std::string>> hosts;
  // Tests compare this with releases to show that every entry into the name space was undone, on
  // errors too.
  int enters = 0;
  int releases = 0;

  // All four lambdas capture this, so the Fake must outlive any DeviceDiscovery built from these
  // sources.
  DeviceDiscovery::Sources Sources() {
    DeviceDiscovery::Sources s;
    // The list and the error are returned together, so a test can set an error while the interface
    // list stays filled.
    s.interfaces = [this]() -> Result<std::vector<OsInterface>> { return {interfaces, interfacesErr}; };
    s.pcapDevices = [this]() -> Result<std::vector<capture::Interface>> { return {pcap, pcapErr}; };
    s.enterNamespace = [this]() -> std::function<void()> {
      ++enters;
      return [this] { ++releases; };
    };
    s.resolver = [this](const std::string& host) -> Result<std::vector<std::string>> {
      auto it = hosts.find(host);
      if (it == hosts.end()) return {{}, Error::New("lookup " + host + ": no such host")};
      return {it->second, {}};
    };
    return s;
  }
};

// These are the bind strings in the order the device holds them, so ElementsAreArray also checks
// sorting and duplicate removal.
std::vector<std::string> Texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const TcpAddr& a : d.Binds) out.push_back(BindStr(a));
  return out;
}

TEST(DenormalizeBindings, ExpansionTable) {
  struct Case {
    const char* device;
    const char* bindings;
    bool ipv6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // 0:9200 is [::]:9200: every address of the host, or only the IPv4 ones with IPv6 off.
      {"any", "[::]:9200", true, {"10.0.0.5:9200", "127.0.0.1:9200", "[::1]:9200", "[fe80::1]:9200"}},
      {"any", "[::]:9200", false, {"10.0.0.5:9200", "127.0.0.1:9200"}},
      // Specific addresses stand as they are, whether the device has them or not.
      {"any", "10.0.0.5:9200", false, {"10.0.0.5:9200"}},
      {"any", "10.9.9.9:9200,[2001:db8::9]:80", true, {"10.9.9.9:9200", "[2001:db8::9]:80"}},
      // A specific IPv6 bind with IPv6 off is dropped.
      {"any", "[2001:db8::9]:80", false, {}},
      {"any", "[2001:db8::9]:80,10.0.0.5:9200", false, {"10.0.0.5:9200"}},
      // IPv4 wildcard: IPv4 addresses, and with IPv6 on the IPv6 ones too.
      {"any", "0.0.0.0:9200", false, {"10.0.0.5:9200", "127.0.0.1:9200"}},
      {"any", "0.0.0.0:9200", true, {"10.0.0.5:9200", "127.0.0.1:9200", "[::1]:9200", "[fe80::1]:9200"}},
      // Duplicates go, the order is by text; unresolvable items are skipped.
      {"any",
       "127.0.0.1:9200,[::]:9200,nohost:9200,10.0.0.5:9200",
       false,
       {"10.0.0.5:9200", "127.0.0.1:9200"}},
      {"any", "es1:9200", false, {"10.0.0.7:9200"}},
      // Named devices use their own addresses.
      {"eth0", "[::]:9200", true, {"10.0.0.5:9200", "[fe80::1]:9200"}},
      {"eth0", "[::]:9200", false, {"10.0.0.5:9200"}},
      {"eth0", "0:80,0:81", false, {"10.0.0.5:80", "10.0.0.5:81"}},
      // An IPv6-only device takes no IPv4 bind, not even the IPv4 form of [::] with IPv6 off.
      {"v6only", "10.0.0.5:9200", true, {}},
      {"v6only", "[::]:9200", true, {"[2001:db8::6]:9200"}},
      {"v6only", "[::]:9200", false, {}},
      // An IPv6 wildcard address on the device serves IPv4; with IPv6 off it becomes 0.0.0.0.
      {"wild6", "0.0.0.0:9200", false, {"0.0.0.0:9200"}},
      {"wild6", "10.0.0.5:9200", false, {"10.0.0.5:9200"}},
      // The capture-file device has the loopback addresses.
      {kTestDevice, "[::]:9200", true, {"127.0.0.1:9200", "[::1]:9200"}},
      {kTestDevice, "[::]:9200", false, {"127.0.0.1:9200"}},
      // Named devices without addresses, or unknown: no bound address, no error.
      {"bare", "[::]:9200", true, {}},
      {"eth7", "[::]:9200", true, {}},
  };
  for (const Case& c : cases) {
    Fake fake;
    fake.hosts["es1"] = {"2001:db8::7", "10.0.0.7"};
    // For "any" only lo and eth0 are kept, so a wildcard expands to those four addresses alone.
    // Named-device rows see all six interfaces.
    if (std::string(c.device) == "any") fake.interfaces.resize(2);  // lo and eth0
    DeviceDiscovery dd(fake.Sources());
    // The third argument is true, which the log tests show to be quiet mode, so nothing here
    // depends on logging.
    Netdevice d = dd.DenormalizeBindings(c.bindings, c.ipv6, true, c.device);
    const std::string what = std::string(c.device) + " " + c.bindings + (c.ipv6 ? " ipv6" : "");
    EXPECT_EQ(d.Name, c.device) << what;
    EXPECT_FALSE(d.Err) << what << ": " << d.Err.Message();
    EXPECT_THAT(Texts(d), ElementsAreArray(c.want)) << what;
    // Exactly one entry and one release per call, whatever the device and even when nothing is
    // bound.
    EXPECT_EQ(fake.enters, 1) << what;
    EXPECT_EQ(fake.releases, 1) << what;
  }
}

// odd's only address cannot be parsed, so it counts as neither IPv4 nor IPv6. A failing interface
// list is an error for "any" but only an empty, error-free device for a named one.
TEST(DenormalizeBindings, DevicesWithoutUsableAddresses) {
  Fake fake;
  DeviceDiscovery dd(fake.Sources());
  Netdevice odd = dd.DenormalizeBindings("[::]:9200", true, true, "odd");
  EXPECT_EQ(odd.Err.Message(), "iface odd does not support IPv4 nor IPv6");

  fake.interfacesErr = Error::New("netlink: boom");
  EXPECT_EQ(dd.DenormalizeBindings("[::]:9200", true, true, "any").Err.Message(),
            "iface any error retrieving addresses: netlink: boom");
  Netdevice named = dd.DenormalizeBindings("[::]:9200", true, true, "eth0");
  EXPECT_FALSE(named.Err);
  EXPECT_THAT(named.Binds, IsEmpty());

  fake.interfacesErr = {};
  fake.interfaces = {{"lo", 1, kFlagLoopback, {}}};
  // Here lo has no addresses, and "any" gives the same error with nothing after the colon, since
  // there is no underlying error to append.
  EXPECT_EQ(dd.DenormalizeBindings("[::]:9200", true, true, "any").Err.Message(),
            "iface any error retrieving addresses: ");
  // The counters match across all the error paths above as well.
  EXPECT_EQ(fake.enters, fake.releases);
}

// IsLoopback follows the named interface's flag, and "any" is not loopback even though lo is among
// its interfaces.
TEST(DenormalizeBindings, LoopbackFlagOfNamedDevices) {
  Fake fake;
  DeviceDiscovery dd(fake.Sources());
  EXPECT_TRUE(dd.DenormalizeBindings("[::]:9200", true, true, "lo").IsLoopback);
  EXPECT_FALSE(dd.DenormalizeBindings("[::]:9200", true, true, "eth0").IsLoopback);
  EXPECT_FALSE(dd.DenormalizeBindings("[::]:9200", true, true, "any").IsLoopback);
}

TEST(DenormalizeBindings, LogLines) {
  Fake fake;
  DeviceDiscovery dd(fake.Sources());
  // The resize works after the DeviceDiscovery is built because the sources read the Fake's fields
  // at call time.
  fake.interfaces.resize(2);  // lo and eth0
  Logged log;
  dd.DenormalizeBindings("[::]:9200,10.0.0.5:9200,nohost:1,[2001:db8::9]:80", false, false, "any");
  EXPECT_THAT(
      log.Messages(),
      ElementsAre(
          "INFO bindingscsv [::]:9200,10.0.0.5:9200,nohost:1,[2001:db8::9]:80 iface any",
          "INFO iface any addresses: [127.0.0.1/8 ::1/128 10.0.0.5/24 fe80::1/64]",
          "INFO ResolveTCPAddr [::]:9200 => [::]:9200 (IPv6) => 0.0.0.0:9200 (IPv4)",
          "DEBUG tcpAddr IP IsUnspecified", "DEBUG if 127.0.0.1/8 ip 127.0.0.1:9200 (IPv4)",
          "DEBUG if ::1/128 ip ::1 (IPv6) -- skipping (bind is IPv4)",
          "DEBUG if 10.0.0.5/24 ip 10.0.0.5:9200 (IPv4)",
          "DEBUG if fe80::1/64 ip fe80::1 (IPv6) -- skipping (bind is IPv4)",
          "INFO ResolveTCPAddr 10.0.0.5:9200 => 10.0.0.5:9200 (IPv4)", "DEBUG ip 10.0.0.5:9200 (IPv4)",
          "WARN Unable to resolve TCP address nohost:1: lookup nohost: no such host",
          "INFO ResolveTCPAddr [2001:db8::9]:80 => [2001:db8::9]:80 (IPv6) -- skipping (specific IPv6)",
          "INFO Bind: 10.0.0.5:9200 (IPv4)", "INFO Bind: 127.0.0.1:9200 (IPv4)"));

  log.Clear();
  dd.DenormalizeBindings("0.0.0.0:1,[::1]:2", true, false, kTestDevice);
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("INFO bindingscsv 0.0.0.0:1,[::1]:2 iface QVtestDEV",
                  "INFO testing device addr: [127.0.0.1 ::1]",
                  "INFO ResolveTCPAddr 0.0.0.0:1 => 0.0.0.0:1 (IPv4)", "DEBUG tcpAddr IP IsUnspecified",
                  "DEBUG if 127.0.0.1 ip 127.0.0.1:1 (IPv4)", "DEBUG if ::1 ip [::1]:1 (IPv6)",
                  "INFO ResolveTCPAddr [::1]:2 => [::1]:2 (IPv6)", "DEBUG ip [::1]:2 (IPv6)",
                  "INFO Bind: 127.0.0.1:1 (IPv4)", "INFO Bind: [::1]:1 (IPv6)", "INFO Bind: [::1]:2 (IPv6)"));
}

// The five calls write many lines, so only the presence of each expected line is checked. The
// interface-list note must appear once across all five calls.
TEST(DenormalizeBindings, MoreLogLines) {
  Fake fake;
  fake.interfaces = Host();
  DeviceDiscovery dd(fake.Sources());
  Logged log;
  dd.DenormalizeBindings("[::]:9200", true, false, "eth7");
  dd.DenormalizeBindings("[::]:9200", true, false, "bare");
  // v6only has no IPv4 address, so an IPv4 bind is skipped with "(iface !IPv4)".
  dd.DenormalizeBindings("10.0.0.5:1", true, false, "v6only");
  dd.DenormalizeBindings("0.0.0.0:1", false, false, "wild6");
  dd.DenormalizeBindings("[::]:9200", true, false, "odd");
  const std::vector<std::string> m = log.Messages();
  auto has = [&](const std::string& text) { return std::find(m.begin(), m.end(), text) != m.end(); };
  EXPECT_TRUE(has("INFO no iface matches eth7"));
  EXPECT_TRUE(has("INFO iface bare has no addr"));
  EXPECT_TRUE(has("INFO iface v6only has addr: [2001:db8::6/64]"));
  EXPECT_TRUE(has("INFO ResolveTCPAddr 10.0.0.5:1 => 10.0.0.5:1 (IPv4) -- skipping (iface !IPv4)"));
  EXPECT_TRUE(has("DEBUG if ::/0 ip :: (IPv6) => 0.0.0.0:1 (IPv4)"));
  EXPECT_TRUE(has("INFO non-IP addr discarded: <nil> parsed from garbage/8"));
  EXPECT_TRUE(has("INFO iface odd does not support IPv4 nor IPv6"));
  // The note on the interface list used for named devices is written once.
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& s) {
                            // The note is matched by a fragment of its text, not by the whole
                            // line.
                            return s.find("operating system's interface list") != std::string::npos;
                          }),
            1);

  // Once the list fails, a named device logs the error at INFO and stops, while "any" logs it as a
  // WARN.
  fake.interfacesErr = Error::New("boom");
  log.Clear();
  dd.DenormalizeBindings("[::]:9200", true, false, "eth0");
  dd.DenormalizeBindings("[::]:9200", true, false, "any");
  EXPECT_THAT(log.Messages(), ElementsAre("INFO bindingscsv [::]:9200 iface eth0",
                                          "INFO iface eth0 err: boom", "INFO bindingscsv [::]:9200 iface any",
                                          "WARN iface any error retrieving addresses: boom"));
}

// In quiet mode no line may be written, across every kind of device, both IPv6 settings, an
// unresolvable name and a specific IPv6 bind, apart from the single interface-list note.
TEST(DenormalizeBindings, QuietModeWritesNothingButTheOneNote) {
  Fake fake;
  DeviceDiscovery dd(fake.Sources());
  Logged log;
  for (const char* device : {"any", "eth0", "odd", "nope", kTestDevice, "v6only", "wild6"}) {
    dd.DenormalizeBindings("[::]:9200,0.0.0.0:1,10.0.0.5:2,[2001:db8::1]:3,bad:4", false, true, device);
    dd.DenormalizeBindings("[::]:9200,0.0.0.0:1,10.0.0.5:2,[2001:db8::1]:3,bad:4", true, true, device);
  }
  // With all six interfaces and IPv6 on, "any" takes every IPv4 and IPv6 address, including [::]
  // from wild6. The entries are sorted as text, which puts [::1] before [::].
  EXPECT_EQ(dd.computeCurrentBindings({}, "0:9200", true),
            "any-10.0.0.5:9200-127.0.0.1:9200-[2001:db8::6]:9200-"
            "[::1]:9200-[::]:9200-[fe80::1]:9200-");
  // With quiet set, this call adds no line either, and the assertion counts only the one note.
  dd.GetCaptureDevices("", "0:9200", true, true);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0], ::testing::HasSubstr("operating system's interface list"));
}

// The fingerprint is each device name followed by its sorted bind strings, each item ending in
// "-". An empty device list means "any", and an unknown device contributes nothing.
TEST(ComputeCurrentBindings, Fingerprint) {
  Fake fake;
  fake.interfaces.resize(2);  // lo and eth0
  DeviceDiscovery dd(fake.Sources());
  EXPECT_EQ(dd.computeCurrentBindings({"any"}, "10.0.0.5:9200", true), "any-10.0.0.5:9200-");
  EXPECT_EQ(dd.computeCurrentBindings({}, "10.0.0.5:9200", true), "any-10.0.0.5:9200-");
  EXPECT_EQ(dd.computeCurrentBindings({"any", "eth0", "nope"}, "0:9200", false),
            "any-10.0.0.5:9200-127.0.0.1:9200-eth0-10.0.0.5:9200-");
  // The HN=... prefix leaves the fingerprint as it is without a namespace.
  EXPECT_EQ(dd.computeCurrentBindings({}, "HN=4f1c2a3b5d6e@(10.0.0.5:9200)", true), "any-10.0.0.5:9200-");
  // A device with no bound address is left out, so the whole fingerprint is empty; the same holds
  // when the bindings cannot be parsed or resolved.
  EXPECT_EQ(dd.computeCurrentBindings({}, "[2001:db8::9]:80", false), "");  // no device has a bound address
  EXPECT_EQ(dd.computeCurrentBindings({}, "x@9200", true), "");
  EXPECT_EQ(dd.computeCurrentBindings({}, "es1:9200", true), "");  // not resolvable

  // Names are resolved again on every call, so a moved host changes the fingerprint.
  fake.hosts["es1"] = {"10.0.0.7"};
  EXPECT_EQ(dd.computeCurrentBindings({}, "es1:9200", true), "any-10.0.0.7:9200-");
  fake.hosts["es1"] = {"10.0.0.8", "10.0.0.7"};
  EXPECT_EQ(dd.computeCurrentBindings({}, "es1:9200", true), "any-10.0.0.7:9200-10.0.0.8:9200-");
}

// An empty device name yields the single "any" device. The first call logs the capture library's
// list, then the operating system's, with flags and addresses; only the second carries prefix
// lengths.
TEST(GetCaptureDevices, DevicesAndTheInterfaceLogOnce) {
  Fake fake;
  fake.interfaces.resize(2);
  fake.pcap.push_back({"eth0",
                       "",
                       {},
                       {{10, 0, 0, 5}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                       capture::kInterfaceUp});
  DeviceDiscovery dd(fake.Sources());
  Logged log;
  std::vector<Netdevice> devices = dd.GetCaptureDevices("", "0:9200", false, false);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].String(), "any(10.0.0.5:9200 | 127.0.0.1:9200)");
  const std::vector<std::string> m = log.Messages();
  // Only the first two lines are checked, since the expansion lines for "any" follow them.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0],
            "INFO IFlist/pcap: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1]> "
            "<Iface: eth0 Flags: up Addrs: [10.0.0.5 fe80::1]>");
  EXPECT_EQ(m[1],
            "INFO IFlist/net: <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8 ::1/128]> "
            "<Iface: eth0 Flags: up|broadcast|multicast Addrs: [10.0.0.5/24 fe80::1/64]>");

  log.Clear();
  devices = dd.GetCaptureDevices("eth0", "0:9200", false, false);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].String(), "eth0(10.0.0.5:9200)");
  // The interface lists are not logged again on this second call.
  EXPECT_FALSE(log.Has("IFlist"));

  // A device whose addresses cannot be had is left out; one without bound addresses stays.
  fake.interfacesErr = Error::New("boom");
  // When "any" cannot get its addresses it is dropped, which leaves an empty list.
  EXPECT_THAT(dd.GetCaptureDevices("", "0:9200", false, true), IsEmpty());
  fake.interfacesErr = {};
  devices = dd.GetCaptureDevices("", "[2001:db8::9]:80", false, true);
  ASSERT_EQ(devices.size(), 1u);
  // A device that binds nothing still stays in the list, printed with empty parentheses.
  EXPECT_EQ(devices[0].String(), "any()");
  EXPECT_EQ(fake.enters, fake.releases);
}

// Each source's failure or empty list is reported as a WARN. The second LogInterfaces call adds
// nothing, so the lists are logged once per DeviceDiscovery, and dd2 starts afresh.
TEST(GetCaptureDevices, InterfaceLogFailures) {
  Fake fake;
  fake.pcapErr = Error::New("no permission");
  fake.interfaces.clear();
  DeviceDiscovery dd(fake.Sources());
  Logged log;
  dd.LogInterfaces();
  dd.LogInterfaces();
  EXPECT_THAT(log.Messages(), ElementsAre("WARN IFlist/pcap: cannot list network interfaces: no permission",
                                          "WARN IFlist/net: no network interfaces detected"));

  Fake other;
  other.pcap.clear();
  other.interfacesErr = Error::New("boom");
  DeviceDiscovery dd2(other.Sources());
  log.Clear();
  dd2.LogInterfaces();
  EXPECT_THAT(log.Messages(), ElementsAre("WARN IFlist/pcap: no network interfaces detected",
                                          "WARN IFlist/net: cannot list network interfaces: boom"));
}

// Only "any" is listed, yet the name space is entered and released once to get it.
TEST(NetworkDevices, AnyAfterVisitingTheNameSpace) {
  Fake fake;
  DeviceDiscovery dd(fake.Sources());
  EXPECT_THAT(dd.NetworkDevices(), ElementsAre("any"));
  EXPECT_EQ(fake.enters, 1);
  EXPECT_EQ(fake.releases, 1);
}

// This machine's own interfaces: every host has a loopback interface with 127.0.0.1.
TEST(RealInterfaces, LoopbackIsListedAndExpanded) {
  auto list = SystemInterfaces();
  ASSERT_TRUE(list.ok()) << list.err.Message();
  auto lo = std::find_if(list.value.begin(), list.value.end(),
                         [](const OsInterface& i) { return (i.Flags & kFlagLoopback) != 0; });
  ASSERT_NE(lo, list.value.end());
  EXPECT_THAT(lo->Addrs, Contains("127.0.0.1/8"));

  Netdevice any = DenormalizeBindings("[::]:9200", true, true, "any");
  EXPECT_FALSE(any.Err) << any.Err.Message();
  EXPECT_THAT(Texts(any), Contains("127.0.0.1:9200"));
  Netdevice named = DenormalizeBindings("0.0.0.0:9200", false, true, lo->Name);
  EXPECT_TRUE(named.IsLoopback);
  EXPECT_THAT(Texts(named), ElementsAre("127.0.0.1:9200"));
  EXPECT_THAT(NetworkDevices(), ElementsAre("any"));
  // The fingerprint of a single named device is its name followed by its one bind, each ending in
  // "-".
  EXPECT_EQ(computeCurrentBindings({lo->Name}, "127.0.0.1:9200", false), lo->Name + "-127.0.0.1:9200-");
}

}  // namespace
}  // namespace qv::tcp

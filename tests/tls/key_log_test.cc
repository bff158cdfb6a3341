// The key log: permissions checked like a secret's, lines read as the file grows, memory capped.

#include "tls/key_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tcp/tcp_test_support.h"

namespace qv::tls {
namespace {

// Builds a client random with every byte set to `c`, the value whose hex form Hex(c, 32) writes
// into a key log line, so Find can look that connection up.
Random RandomOf(char c) {
  Random r;
  r.fill(static_cast<std::uint8_t>(c));
  return r;
}

// Writes `bytes` copies of c's two lowercase hex digits, high nibble first: Hex('a', 2) gives
// "6161", and 32 bytes give the 64 characters of a client random.
std::string Hex(char c, std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += digits[static_cast<std::uint8_t>(c) >> 4];
    out += digits[static_cast<std::uint8_t>(c) & 15];
  }
  return out;
}

// A TLS 1.2 line for the connection whose client random is all `c`, with a master secret all `s`.
std::string MasterLine(char c, char s) { return "CLIENT_RANDOM " + Hex(c, 32) + " " + Hex(s, 48) + "\n"; }

// The text is written before the mode is set, so each case hands Open a file that already holds a
// line and carries exactly the permissions under test.
std::string File(const std::string& text, mode_t mode) {
  const std::string path = tcp::testing::TempPath("keylog");
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// Owner-only modes are accepted silently, a group-readable file is accepted with one warning, and
// any mode that lets other users read is refused with an error naming the problem and the chmod to
// run.
TEST(KeyLogTest, PermissionsAreCheckedLikeASecret) {
  struct Case {
    mode_t mode;
    bool accepted;
    bool warned;
  };
  const std::vector<Case> cases = {
      {0600, true, false},  {0400, true, false},  {0640, true, true},
      {0644, false, false}, {0604, false, false}, {0666, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh capture per case, so the warning count belongs to this mode alone.
    tcp::testing::LogCapture log;
    const std::string path = File(MasterLine('a', 'm'), c.mode);
    auto k = KeyLog::Open(path, std::make_shared<TlsCounters>());
    EXPECT_EQ(k.err.IsNil(), c.accepted) << k.err.Message();
    if (!c.accepted) {
      EXPECT_NE(k.err.Message().find("readable by every user"), std::string::npos) << k.err.Message();
      EXPECT_NE(k.err.Message().find("chmod 600"), std::string::npos) << k.err.Message();
    }
    EXPECT_EQ(log.Matching("readable by its group").size(), c.warned ? 1u : 0u);
  }
  // A directory is refused as well.
  EXPECT_FALSE(KeyLog::Open(::testing::TempDir(), std::make_shared<TlsCounters>()).err.IsNil());
}

TEST(KeyLogTest, FollowsTheFileAsClientsAppend) {
  const std::string path = tcp::testing::TempPath("later.keylog");
  auto counters = std::make_shared<TlsCounters>();
  // A file that does not exist yet is accepted: clients create it.
  auto k = KeyLog::Open(path, counters);
  ASSERT_TRUE(k.err.IsNil()) << k.err.Message();
  Secrets s;
  // Before the file exists Find simply finds nothing rather than failing.
  EXPECT_FALSE(k.value->Find(RandomOf('a'), 1, s));

  const std::string line = MasterLine('a', 'm');
  // A comment line, an EXPORTER_SECRET line and the first 40 characters of a CLIENT_RANDOM line;
  // neither of the first two counts as a bad line in the total checked below.
  std::ofstream(path) << "# a comment\nEXPORTER_SECRET " << Hex('a', 32) << " " << Hex('e', 32) << "\n"
                      << line.substr(0, 40);
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(k.value->Find(RandomOf('a'), 1, s));  // half a line is not read yet
  // Completes the line, then adds two lines counted as bad: an unknown label and a CLIENT_RANDOM
  // whose random is not hex.
  std::ofstream(path, std::ios::app) << line.substr(40) << "NOT_A_LABEL x y\nCLIENT_RANDOM zz "
                                     << Hex('m', 48) << "\n";
  // Each Find reads whatever was appended since the last one, so the now-complete line is found
  // without reopening.
  ASSERT_TRUE(k.value->Find(RandomOf('a'), 1, s));
  EXPECT_TRUE(s.Has(Secrets::kMaster));
  EXPECT_EQ(s.Get(Secrets::kMaster).size(), 48u);
  EXPECT_EQ(s.Get(Secrets::kMaster)[0], static_cast<std::uint8_t>('m'));
  EXPECT_EQ(counters->Snapshot().keylogBadLines, 2u);

  // TLS 1.3 secrets of one connection arrive over several lines.
  std::ofstream(path, std::ios::app) << "CLIENT_HANDSHAKE_TRAFFIC_SECRET " << Hex('b', 32) << " "
                                     << Hex('h', 32) << "\n";
  // `both` is a bitmask of the wanted secrets; Find returns true while only one of them is logged,
  // and `s.present` tells which ones are there.
  const std::uint8_t both = 1u << Secrets::kClientHandshake | 1u << Secrets::kClientTraffic0;
  ASSERT_TRUE(k.value->Find(RandomOf('b'), both, s));
  EXPECT_FALSE(s.Has(Secrets::kClientTraffic0));
  std::ofstream(path, std::ios::app) << "CLIENT_TRAFFIC_SECRET_0 " << Hex('b', 32) << " " << Hex('t', 32)
                                     << "\n";
  ASSERT_TRUE(k.value->Find(RandomOf('b'), both, s));
  EXPECT_EQ(s.present & both, both);

  // A connection that ended is forgotten.
  k.value->Forget(RandomOf('a'));
  // Only b remains, and the secrets counter follows connections held, not lines: b's two lines
  // make one.
  EXPECT_EQ(k.value->Size(), 1u);
  EXPECT_EQ(counters->Snapshot().keylogSecrets, 1u);
}

// With a cap of 2 and three connections in the file, reading them evicts a, the first read, and
// counts one eviction.
TEST(KeyLogTest, TheCapForgetsTheOldestAndCountsIt) {
  auto counters = std::make_shared<TlsCounters>();
  const std::string path = File(MasterLine('a', '1') + MasterLine('b', '2') + MasterLine('c', '3'), 0600);
  auto k = KeyLog::Open(path, counters, 2);
  ASSERT_TRUE(k.err.IsNil());
  Secrets s;
  ASSERT_TRUE(k.value->Find(RandomOf('c'), 1, s));
  EXPECT_EQ(k.value->Size(), 2u);
  EXPECT_EQ(counters->Snapshot().keylogEvicted, 1u);
  EXPECT_TRUE(k.value->Find(RandomOf('b'), 1, s));
  EXPECT_FALSE(k.value->Find(RandomOf('a'), 1, s));
}

// Permissions are checked again before new lines are read: once the file turns world-readable,
// Find refuses it with one log line, and the waiting line is read as soon as mode 0600 is back.
TEST(KeyLogTest, AFileGrownWorldReadableIsNotRead) {
  const std::string path = File("", 0600);
  auto k = KeyLog::Open(path, std::make_shared<TlsCounters>());
  ASSERT_TRUE(k.err.IsNil());
  std::ofstream(path, std::ios::app) << MasterLine('a', 'm');
  ::chmod(path.c_str(), 0644);
  tcp::testing::LogCapture log;
  Secrets s;
  EXPECT_FALSE(k.value->Find(RandomOf('a'), 1, s));
  EXPECT_EQ(log.Matching("is not read").size(), 1u);
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(k.value->Find(RandomOf('a'), 1, s));
}

}  // namespace
}  // namespace qv::tls

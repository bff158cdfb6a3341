// The /proc readers on small trees written by the test: socket tables with malformed and hostile
// lines, socket addresses, descriptor links, listening sockets and container names.

#include "tcp/proc_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind_test_support.h"
#include "tcp/bind_string.h"

namespace qv::tcp {
namespace {

using ::testing::ElementsAre;
using testing::Environ;
using testing::FakeProcess;
using testing::Hex4;
using ::testing::IsEmpty;
using testing::kTcpHeader;
using testing::Logged;
using testing::TcpRow;
using testing::TempTree;

TEST(ParseSocketAddress, Table) {
  struct Case {
    const char* text;
    const char* want;  // bind string, or "" for an error
  };
  // Addresses are hex with the bytes of each 32-bit word reversed, so 020011AC gives 172.17.0.2.
  // The port is plain hex: 23F0 is 9200. An address must have exactly 8 or 32 digits. The port may
  // carry leading zeros but must fit 16 bits. Lower case is accepted; signs, an 0x prefix and
  // extra colons are not.
  const Case cases[] = {
      {"020011AC:23F0", "172.17.0.2:9200"},
      {"0100007F:0050", "127.0.0.1:80"},
      {"00000000:0000", "0.0.0.0:0"},
      {"0100007f:ffff", "127.0.0.1:65535"},
      {"00000000000000000000000000000000:23F0", "[::]:9200"},
      {"00000000000000000000000001000000:23F0", "[::1]:9200"},
      {"B80D0120000000000000000005000000:1F62", "[2001:db8::5]:8034"},
      {"0000000000000000FFFF00000200A8C0:0016", "192.168.0.2:22"},  // mapped IPv4 in the IPv6 table
      {"0100007F:000050", "127.0.0.1:80"},                          // leading zeros
      {"0100007F:10000", ""},                                       // above 16 bits
      {"0100007F:", ""},
      {"0100007F", ""},
      {"0100007F:0050:1", ""},
      {"0100007G:0050", ""},
      {"100007F:0050", ""},     // odd digit count
      {"0100007F00:0050", ""},  // 5 bytes
      {":0050", ""},
      {"0100007F:-050", ""},
      {"0100007F:0x50", ""},
  };
  for (const Case& c : cases) {
    auto a = ParseSocketAddress(c.text);
    // Failed cases compare "" with the want; the error text is printed to help a failing case.
    EXPECT_EQ(a.ok() ? BindStr(a.value) : "", c.want) << c.text << " " << a.err.Message();
  }
}

TEST(ReadSocketTable, RowsSkippedLinesAndWarnings) {
  TempTree tree;
  const std::string path = tree.Path("tcp");
  // The tab before the last row is trimmed away before the line is split.
  tree.File("tcp", std::string(kTcpHeader) + TcpRow(0, Hex4(172, 17, 0, 2, 9200), "0A", 111) +
                       "\n"          // empty line: skipped
                       "   0 0  \n"  // zeros: skipped
                       "1: a b c\n"  // too few fields: warned
                       "0 0 0\n"     // three zeros: warned
                       "\t" +
                       TcpRow(1, Hex4(10, 0, 0, 5, 80), "01", 222));
  Logged log;
  // false lets warnings through; true in the call below silences them.
  auto rows = ReadSocketTable(path, false);
  // Only the two real rows survive; warned lines are dropped as well as skipped ones.
  ASSERT_EQ(rows.size(), 2u);
  // A row holds the fields split on whitespace: [1] local address, [3] state, [9] inode.
  EXPECT_EQ(rows[0][1], "020011AC:23F0");
  EXPECT_EQ(rows[0][3], "0A");
  EXPECT_EQ(rows[0][9], "111");
  EXPECT_EQ(rows[1][0], "1:");  // the line was trimmed before splitting
  // The warning quotes the header without its trailing newline.
  const std::string header = std::string(kTcpHeader).substr(0, std::string(kTcpHeader).size() - 1);
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARN Error parsing " + path +
                              " line 4 [\"1: a b c\"]->[1: a b c] with header [\"" + header + "\"]: <nil>",
                          "WARN Error parsing " + path + " line 5 [\"0 0 0\"]->[0 0 0] with header [\"" +
                              header + "\"]: <nil>"));

  log.Clear();
  EXPECT_EQ(ReadSocketTable(path, true).size(), 2u);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(ReadSocketTable, MissingEmptyAndHeaderOnlyFiles) {
  TempTree tree;
  tree.File("empty", "");
  tree.File("header", kTcpHeader);
  tree.File("noeol",
            std::string(kTcpHeader) + "0: 0100007F:0050 0 0A 0 0 0 0 0 77");  // last line unterminated
  Logged log;
  // A missing file yields no rows and logs only a debug line quoting the open error.
  EXPECT_THAT(ReadSocketTable(tree.Path("missing"), false), IsEmpty());
  EXPECT_THAT(log.Messages(), ElementsAre("DEBUG Warning: unable to open " + tree.Path("missing") +
                                          " : open " + tree.Path("missing") + ": no such file or directory"));
  EXPECT_THAT(ReadSocketTable(tree.Path("empty"), false), IsEmpty());
  EXPECT_THAT(ReadSocketTable(tree.Path("header"), false), IsEmpty());
  // The last line counts even without a trailing newline.
  ASSERT_EQ(ReadSocketTable(tree.Path("noeol"), false).size(), 1u);
  EXPECT_EQ(ReadSocketTable(tree.Path("noeol"), false)[0][9], "77");
}

TEST(ReadSocketTable, LineLongerThanTheBufferEndsTheTable) {
  TempTree tree;
  std::string text = std::string(kTcpHeader) + TcpRow(0, Hex4(127, 0, 0, 1, 80), "0A", 1);
  // This line is kSocketTableBuffer + 10 bytes. Reading stops there with a warning naming the
  // 262144-byte limit, and the row after it is lost too.
  text += std::string(kSocketTableBuffer + 10, 'x') + "\n";
  text += TcpRow(1, Hex4(127, 0, 0, 1, 81), "0A", 2);
  tree.File("tcp", text);
  Logged log;
  auto rows = ReadSocketTable(tree.Path("tcp"), false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][9], "1");
  EXPECT_TRUE(log.Has("line longer than 262144 bytes")) << ::testing::PrintToString(log.Messages());

  // A line just inside the buffer is read, and a hostile one with many fields is just a row.
  std::string many = std::string(kTcpHeader);
  // 20000 "f " pairs make 40000 bytes, inside the buffer. The line becomes one row however many
  // fields it has.
  for (int i = 0; i < 20000; ++i) many += "f ";
  many += "\n";
  tree.File("many", many);
  ASSERT_EQ(ReadSocketTable(tree.Path("many"), true).size(), 1u);
}

TEST(ListFdTargets, LinksInDescriptorOrder) {
  TempTree tree;
  tree.Link("fd/10", "socket:[3]");
  tree.Link("fd/2", "/dev/null");
  tree.Link("fd/1", "pipe:[9]");
  // The order is by descriptor number, 1, 2, 10, not by the names as text.
  EXPECT_THAT(ListFdTargets(tree.Path("fd"), false), ElementsAre("pipe:[9]", "/dev/null", "socket:[3]"));
  Logged log;
  EXPECT_THAT(ListFdTargets(tree.Path("nofd"), false), IsEmpty());
  // A missing fd directory yields nothing and logs a warning, not a debug line.
  EXPECT_TRUE(log.Has("WARN Error opening " + tree.Path("nofd") + " : open " + tree.Path("nofd") +
                      ": no such file or directory"));
}

TEST(GetListeningSockets, OnlyListeningSocketsTheProcessHolds) {
  TempTree tree;
  FakeProcess p;
  p.pid = 42;
  p.tcp = TcpRow(0, Hex4(172, 17, 0, 2, 9200), "0A", 1001) +  // held, listening
          TcpRow(1, Hex4(172, 17, 0, 2, 9300), "01", 1002) +  // held, established
          TcpRow(2, Hex4(172, 17, 0, 2, 9400), "0A", 1003) +  // listening, another process's
          TcpRow(3, "0100007F:ZZZZ", "0A", 1004) +            // held, address unreadable
          TcpRow(4, Hex4(10, 0, 0, 1, 1), "0A", 1005) +       // two rows with one inode
          TcpRow(5, Hex4(10, 0, 0, 1, 2), "0A", 1005);
  p.tcp6 = TcpRow(0, "00000000000000000000000000000000:1F62", "0A", 1006);
  // Results follow descriptor order, so the IPv6 socket comes first. Inode 1002 is established and
  // drops out. 1004's unreadable address is logged and skipped. 1005 matches two rows and adds
  // nothing. 1001 appears twice in the result, though only one target is exactly "socket:[1001]".
  p.fdTargets = {"socket:[1006]", "socket:[1001]", "socket:[1002]",          "socket:[1004]", "socket:[1005]",
                 "socket:[]",     "socket:[1001",  "anon_inode:[eventpoll]", "socket:[1001]x"};
  p.WriteTo(tree);
  Logged log;
  std::vector<std::string> got;
  for (const TcpAddr& a : GetListeningSockets(tree.Root(), 42, false)) got.push_back(BindStr(a));
  EXPECT_THAT(got, ElementsAre("[::]:8034", "172.17.0.2:9200", "172.17.0.2:9200"));
  EXPECT_TRUE(log.Has("DEBUG GLS pid 42 has 1 sockets matching inode 1001"));
  EXPECT_TRUE(log.Has("DEBUG GLS pid 42 socket binding for inode 1001: '172.17.0.2:9200'"));
  EXPECT_TRUE(log.Has("DEBUG GLS pid 42 has 2 sockets matching inode 1005"));
  EXPECT_TRUE(log.Has("DEBUG GLS error parsing TCP address: "));
  // Inode 1002 is not listening, so it never reaches the per-inode log lines.
  EXPECT_FALSE(log.Has("inode 1002"));

  log.Clear();
  EXPECT_EQ(GetListeningSockets(tree.Root(), 42, true).size(), 3u);
  EXPECT_THAT(log.Messages(), IsEmpty());
  // Pid 43 has no directory in the tree, so nothing is found.
  EXPECT_THAT(GetListeningSockets(tree.Root(), 43, true), IsEmpty());
}

TEST(ContainerName, EnvironmentAndControlGroups) {
  // A 64-digit id in mixed case. Every docker case expects its first 12 digits in lower case.
  const std::string docker64 = "4F1C2A3B5D6E7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708";
  struct Case {
    const char* name;
    std::string environ;  // "-" : no environ file
    std::string cgroup;   // "-" : no cgroup file
    std::string want;     // the name, or "error: " and the error text
  };
  // Sources are tried in order: HOSTNAME in environ, then a /docker/ cgroup line, then a /lxc/
  // one. Each failure adds its reason and "; ". HOSTNAME must be exactly 12 hex digits once blanks
  // are trimmed, and only its first entry counts. A docker id must be 64 hex digits. Its line must
  // end in a newline and start with a nonzero number, and an empty number counts as no docker
  // line.
  const Case cases[] = {
      {"hostname", Environ({"PATH=/bin", "HOSTNAME=4f1c2a3b5d6e"}), "-", "HN=4f1c2a3b5d6e"},
      {"hostname upper case, blanks", Environ({"HOSTNAME= 4F1C2A3B5D6E\t"}), "-", "HN=4f1c2a3b5d6e"},
      {"first HOSTNAME counts", Environ({"HOSTNAME=web", "HOSTNAME=4f1c2a3b5d6e"}), "-",
       "error: invalid environ.HOSTNAME web; cgroup not found; "},
      {"eleven digits", Environ({"HOSTNAME=4f1c2a3b5d6"}), "",
       "error: invalid environ.HOSTNAME 4f1c2a3b5d6; /docker/ not found; /lxc/ not found; "},
      {"thirteen digits", Environ({"HOSTNAME=4f1c2a3b5d6e7"}), "-",
       "error: invalid environ.HOSTNAME 4f1c2a3b5d6e7; cgroup not found; "},
      {"not hex", Environ({"HOSTNAME=4f1c2a3b5d6g"}), "-",
       "error: invalid environ.HOSTNAME 4f1c2a3b5d6g; cgroup not found; "},
      {"docker", Environ({"PATH=/bin"}), "5:cpu:/\n4:devices:/docker/" + docker64 + "\n3:x:/\n",
       "HN=4f1c2a3b5d6e"},
      {"docker without environ", "-", "4:devices:/docker/" + docker64 + "\n", "HN=4f1c2a3b5d6e"},
      {"docker on the first line", Environ({}), "4:devices:/docker/" + docker64 + "\n", "HN=4f1c2a3b5d6e"},
      {"docker id short", Environ({}), "4:devices:/docker/abc\n",
       "error: environ.HOSTNAME not found ; docker id expected len 64: abc; /lxc/ not found; "},
      {"docker id not hex", Environ({}), "4:devices:/docker/" + std::string(64, 'z') + "\n",
       "error: environ.HOSTNAME not found ; docker id invalid hex: " + std::string(64, 'z') +
           "; /lxc/ not found; "},
      {"docker line number", Environ({}), "x:devices:/docker/" + docker64 + "\n",
       "error: environ.HOSTNAME not found ; docker parse LN; /lxc/ not found; "},
      {"docker line number zero", Environ({}), "1:cpu:/\n0:devices:/docker/" + docker64 + "\n",
       "error: environ.HOSTNAME not found ; docker parse LN; /lxc/ not found; "},
      {"docker at the start", Environ({}), ":devices:/docker/" + docker64 + "\n",
       "error: environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found; "},
      {"docker no line end", Environ({}), "4:devices:/docker/" + docker64,
       "error: environ.HOSTNAME not found ; docker parse EOL; /lxc/ not found; "},
      {"environ unreadable", "-", "-", "error: environ not found; cgroup not found; "},
      {"lxc", Environ({}), "7:devices:/lxc/web1/system.slice/x.service\n", "LX=web1"},
      {"lxc no suffix", Environ({}), "7:devices:/lxc/web1\n",
       "error: environ.HOSTNAME not found ; /docker/ not found; lxc parse no '/' suffix: web1; "},
      {"lxc bad suffix", Environ({}), "7:devices:/lxc/web1/user.slice\n",
       "error: environ.HOSTNAME not found ; /docker/ not found; lxc invalid suffix: web1/user.slice; "},
      {"lxc local name", Environ({}), "7:devices:/lxc/LocalHost/system.slice/a\n",
       "error: environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: LocalHost suffix: "
       "LocalHost/system.slice/a; "},
      {"lxc bad characters", Environ({}), "7:devices:/lxc/a=b/system.slice/a\n",
       "error: environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: a=b suffix: "
       "a=b/system.slice/a; "},
      {"lxc line number", Environ({}), "7x:devices:/lxc/web1/system.slice/a\n",
       "error: environ.HOSTNAME not found ; /docker/ not found; lxc parse LN; "},
      {"hostile bytes", std::string("HOSTNAME=\xff\xfe\0\0\0", 14),
       std::string(5000, '\n') + "\x01:devices:/docker/",
       "error: invalid environ.HOSTNAME \xff\xfe; docker parse LN; /lxc/ not found; "},
  };
  // Each case gets a fresh tree under pid 9. A missing cgroup file gives "cgroup not found", while
  // an empty one gives the docker and lxc reasons. An lxc name needs a "/system.slice" suffix and
  // becomes "LX=" plus the name; LocalHost and characters such as '=' are rejected. The hostile
  // case shows HOSTNAME cut at its first NUL byte.
  for (const Case& c : cases) {
    TempTree tree;
    if (c.environ != "-") tree.File("9/environ", c.environ);
    if (c.cgroup != "-") tree.File("9/cgroup", c.cgroup);
    auto name = ContainerName(tree.Root(), 9);
    EXPECT_EQ(name.ok() ? name.value : "error: " + name.err.Message(), c.want) << c.name;
  }
}

TEST(ProcessIds, NumericEntriesAscending) {
  TempTree tree;
  for (const char* d : {"1", "200", "33", "self", "1x", "sys", "0012"}) tree.File(std::string(d) + "/x", "");
  // Only all-digit names count, returned as numbers in ascending order. "0012" becomes 12; self,
  // 1x and sys are dropped, and a missing root gives none.
  EXPECT_THAT(ProcessIds(tree.Root()), ElementsAre(1, 12, 33, 200));
  EXPECT_THAT(ProcessIds(tree.Path("none")), IsEmpty());
}

TEST(NamespaceInode, FilesLinksAndOthers) {
  TempTree tree;
  tree.File("5/ns/net", "");
  tree.Link("6/ns/net", tree.Path("5/ns/net"));
  tree.File("7/ns/net/inner", "");  // a directory
  tree.Link("8/ns/net", tree.Path("nowhere"));
  // A link is followed, so pid 6 gets pid 5's inode. A directory, a dangling link and a missing
  // pid all give 0.
  const std::uint64_t five = NamespaceInode(tree.Root(), 5);
  EXPECT_NE(five, 0u);
  EXPECT_EQ(NamespaceInode(tree.Root(), 6), five);
  EXPECT_EQ(NamespaceInode(tree.Root(), 7), 0u);
  EXPECT_EQ(NamespaceInode(tree.Root(), 8), 0u);
  EXPECT_EQ(NamespaceInode(tree.Root(), 9), 0u);
}

}  // namespace
}  // namespace qv::tcp

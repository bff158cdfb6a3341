#include "host/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/version.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::testing::TempDir;

TEST(PrivilegesTest, StatusFileDecisions) {
  TempDir dir;
  constexpr uid_t kUser = 1000;
  struct Case {
    const char* name;
    std::string status;  // empty: no file
    Privilege privilege;
    uid_t euid;
    bool want;
  } cases[] = {
      {"raw capture bit", "Name:\tx\nCapPrm:\t0000000000000000\nCapEff:\t0000000000002000\n",
       Privilege::kPacketCapture, kUser, true},
      {"no capability", "CapEff:\t0000000000000000\n", Privilege::kPacketCapture, kUser, false},
      {"net_admin only", "CapEff:\t0000000000001000\n", Privilege::kPacketCapture, kUser, false},
      {"capture binary", "CapEff:\t0000000000003000\n", Privilege::kPacketCapture, kUser, true},
      {"root mask", "CapEff:\t000001fffeffffff\n", Privilege::kPacketCapture, kUser, true},
      {"upper-case hex", "CapEff:\t000001FFFEFFFFFF\n", Privilege::kPacketCapture, kUser, true},
      {"surrounding blanks", "CapEff:   0000000000002000  \r\n", Privilege::kPacketCapture, kUser, true},
      {"two bytes", "CapEff:\t2000\n", Privilege::kPacketCapture, kUser, true},
      {"one byte cannot hold the bit", "CapEff:\t20\n", Privilege::kPacketCapture, kUser, false},
      {"undecodable line skipped", "CapEff:\tnot-hex\nCapEff:\t0000000000002000\n", Privilege::kPacketCapture,
       kUser, true},
      {"odd length skipped", "CapEff:\t000000000002000\n", Privilege::kPacketCapture, kUser, false},
      {"first usable line decides", "CapEff:\t0000000000000000\nCapEff:\t0000000000002000\n",
       Privilege::kPacketCapture, kUser, false},
      {"no CapEff line", "CapPrm:\t0000000000002000\n", Privilege::kPacketCapture, kUser, false},
      {"no status file", "", Privilege::kPacketCapture, kUser, false},
      {"user id 0 has capture", "", Privilege::kPacketCapture, 0, true},
      {"user id 0 is super-user", "", Privilege::kSuperUser, 0, true},
      {"capabilities do not make a super-user", "CapEff:\t000001fffeffffff\n", Privilege::kSuperUser, kUser,
       false},
      {"none needs nothing", "", Privilege::kNone, kUser, true},
  };
  for (const auto& c : cases) {
    std::string path = c.status.empty() ? dir.path() + "/missing" : dir.Write("status", c.status);
    EXPECT_EQ(HasPrivileges(c.privilege, c.euid, path), c.want) << c.name;
  }
}

// The real kernel's answer: a child process drops to an unprivileged user, then raises only the
// raw-packet capability again. Needs root.
TEST(PrivilegesTest, RealProcessDropsAndRaisesCapture) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user ids and capabilities";
  ASSERT_TRUE(CurrentProcessHasPrivileges(Privilege::kSuperUser));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes name the first failed expectation.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ::_exit(10);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
    if (CurrentProcessHasPrivileges(Privilege::kPacketCapture)) ::_exit(1);
    if (CurrentProcessHasPrivileges(Privilege::kSuperUser)) ::_exit(2);
    if (!CurrentProcessHasPrivileges(Privilege::kNone)) ::_exit(3);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(12);
    if ((data[0].permitted & (1u << CAP_NET_RAW)) == 0) ::_exit(13);  // not ours to grant here
    data[0].effective = 1u << CAP_NET_RAW;
    data[1].effective = 0;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(14);
    if (!CurrentProcessHasPrivileges(Privilege::kPacketCapture)) ::_exit(4);
    if (CurrentProcessHasPrivileges(Privilege::kSuperUser)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 13) GTEST_SKIP() << "CAP_NET_RAW is not in this process's permitted set";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OsReleaseTest, MatchesTheKernel) {
  auto [release, err] = GetOsRelease();
  ASSERT_FALSE(err) << err.Message();
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(release, u.release);
  auto [v, verr] = Version::NewGeneric(release);
  ASSERT_FALSE(verr) << verr.Message();
  EXPECT_GE(Compare(v, Version::New("3.0.0").value), 0);
}

TEST(OsReleaseTest, FirstLineOrError) {
  TempDir dir;
  EXPECT_EQ(GetOsRelease(dir.Write("a", "5.4.0-42-generic\nmore\n")).value, "5.4.0-42-generic");
  EXPECT_EQ(GetOsRelease(dir.Write("b", "6.1.0")).value, "6.1.0");
  EXPECT_EQ(GetOsRelease(dir.Write("c", "")).value, "");
  auto [text, err] = GetOsRelease(dir.path() + "/missing");
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
  EXPECT_NE(err.Message().find("missing"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace qv::host

/*
 * Exercises CheckExePermissions and PermissionText. CheckExePermissions vets the file a companion
 * runs from and returns a nil Error or one whose message names the problem. PermissionText spells
 * mode bits as nine letters. A root-only fixture makes a fresh 0755 folder under /var/lib for each
 * test and writes small scripts into it with chosen modes. One table sweeps mode bits under both
 * the loose and the strict check; the other covers path shape, owner and kind of file, where the
 * strict flag makes no difference.
 */
#include "tcp/exe_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qv::tcp {
namespace {

// A root-owned folder of mode 0755 below /var/lib (every folder above it root's, none writable by
// others), as a companion's place must be. Needs root.
class ExePermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, without root, since only root can make the root-owned
    // folder and chown files.
    if (::geteuid() != 0) GTEST_SKIP() << "a folder only root can write needs root";
    char tmpl[] = "/var/lib/qvexeXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the folder with mode 0700, so chmod is what gives it the 0755 a companion's
    // folder needs.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string File(const std::string& name, mode_t mode) const {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs
    // on the file.
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // Quotes a path the way the error messages do.
  static std::string Q(const std::string& s) { return "\"" + s + "\""; }

  std::string dir_;
};

TEST_F(ExePermissions, StrictAndLooseChecksOfTheModeBits) {
  const std::string path = File("companion", 0500);
  const std::string q = Q(path);
  struct Case {
    mode_t mode;
    std::string loose;   // empty: accepted
    std::string strict;  // empty: accepted
  };
  const std::string expected = " and expected \"r-x------\"";
  const std::string morePermissive = " and that's more permissive than \"rwxr-xr--\"";
  const std::string setId = q +
                            " is set-user-ID or set-group-ID: the companion gets its privilege from its "
                            "file capability alone";
  // Loose accepts any nine bits within rwxr-xr-- (0754), so added group write, other execute or
  // other write fails; strict accepts only r-x------. A set-id bit fails both checks, but strict
  // reports the nine bits first: for 04550 strict gives the mode message and loose the set-id one.
  // The sticky bit of 01500 passes both.
  const Case cases[] = {
      {0500, "", ""},
      {0750, "", "File permissions for " + q + " are \"rwxr-x---\"" + expected},
      {0754, "", "File permissions for " + q + " are \"rwxr-xr--\"" + expected},
      {0550, "", "File permissions for " + q + " are \"r-xr-x---\"" + expected},
      {0400, "", "File permissions for " + q + " are \"r--------\"" + expected},
      {0775, "File permissions for " + q + " are \"rwxrwxr-x\"" + morePermissive,
       "File permissions for " + q + " are \"rwxrwxr-x\"" + expected},
      {0755, "File permissions for " + q + " are \"rwxr-xr-x\"" + morePermissive,
       "File permissions for " + q + " are \"rwxr-xr-x\"" + expected},
      {0570, "File permissions for " + q + " are \"r-xrwx---\"" + morePermissive,
       "File permissions for " + q + " are \"r-xrwx---\"" + expected},
      {0502, "File permissions for " + q + " are \"r-x----w-\"" + morePermissive,
       "File permissions for " + q + " are \"r-x----w-\"" + expected},
      // Set-id bits are not among the nine, but a set-id companion would run with its owner's rights.
      {04550, setId, "File permissions for " + q + " are \"r-xr-x---\"" + expected},
      {04500, setId, setId},
      {02500, setId, setId},
      {01500, "", ""},
  };
  // Every case chmods the same file, so the cases do not depend on their order; a failure is
  // tagged with the mode in octal.
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const Error loose = CheckExePermissions(path, false);
    const Error strict = CheckExePermissions(path, true);
    EXPECT_EQ(loose.IsNil() ? "" : loose.Message(), c.loose) << std::oct << c.mode;
    EXPECT_EQ(strict.IsNil() ? "" : strict.Message(), c.strict) << std::oct << c.mode;
  }
}

// What else may not be: a path others can redirect, a file others own, something that is not a file.
TEST_F(ExePermissions, PathOwnerAndKindOfFile) {
  // These are arbitrary numeric ids: root's chown accepts them without matching accounts. kAgent
  // is passed as the agent's user, so files it owns are allowed.
  constexpr uid_t kAgent = 4242;
  constexpr uid_t kOther = 4343;
  const std::string own = File("root-owned", 0500);
  const std::string agents = File("agents", 0500);
  ASSERT_EQ(::chown(agents.c_str(), kAgent, kAgent), 0);
  const std::string others = File("others", 0500);
  ASSERT_EQ(::chown(others.c_str(), kOther, kOther), 0);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  const std::string folderLink = dir_ + "/folder-link";
  ASSERT_EQ(::symlink(dir_.c_str(), folderLink.c_str()), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
  const std::string inSub = File("sub/companion", 0500);
  const std::string missing = dir_ + "/absent";

  struct Case {
    std::string path;
    std::string problem;  // empty: accepted
    std::function<void()> before = [] {};
  };
  // Each path must give the same answer loose and strict. A doubled slash is accepted. A symbolic
  // link is refused even as a folder partway along the path, and the message names that link. A
  // missing file reports the stat error text.
  const Case cases[] = {
      {own, ""},
      {agents, ""},
      {dir_ + "//root-owned", ""},
      {inSub, ""},
      {others, Q(others) +
                   " is owned by uid 4343: the companion must belong to root or to the agent's user (uid "
                   "4242)"},
      {"root-owned", "the path \"root-owned\" is not absolute (give the companion's full path)"},
      {"", "the path \"\" is not absolute (give the companion's full path)"},
      {link, Q(link) + " is a symbolic link (give the companion's real path)"},
      {folderLink + "/root-owned", Q(folderLink) + " is a symbolic link (give the companion's real path)"},
      {sub, Q(sub) + " is not a regular file"},
      {own + "/x", Q(own) + " is not a folder"},
      {missing, "Could not stat() file " + Q(missing) + ": No such file or directory"},
      {inSub,
       "folder " + Q(sub) +
           " is owned by uid 0 with permissions \"rwxrwx---\": every folder above the "
           "companion must be root's and writable by nobody else",
       [&] { ::chmod(sub.c_str(), 0770); }},
      // Even with the sticky bit, as /tmp has it: the file's own entry is safe there, but not its name.
      {inSub,
       "folder " + Q(sub) +
           " is owned by uid 0 with permissions \"rwxrwxrwx\": every folder above the "
           "companion must be root's and writable by nobody else",
       [&] { ::chmod(sub.c_str(), 01777); }},
      {inSub,
       "folder " + Q(sub) +
           " is owned by uid 4242 with permissions \"rwxr-x---\": every folder above the "
           "companion must be root's and writable by nobody else",
       [&] {
         ::chmod(sub.c_str(), 0750);
         ::chown(sub.c_str(), kAgent, kAgent);
       }},
  };
  // before runs once per case, ahead of both checks, and its changes to sub persist. The last
  // three cases therefore build on each other, and the accepted inSub case must stay above them.
  // The last case resets sub to 0750, so only its owner, uid 4242, makes it fail. A user allowed
  // to own the companion still may not own a folder above it.
  for (const Case& c : cases) {
    c.before();
    for (bool strict : {false, true}) {
      const Error err = CheckExePermissions(c.path, strict, kAgent);
      EXPECT_EQ(err.IsNil() ? "" : err.Message(), c.problem) << c.path << " strict " << strict;
    }
  }
}

// Only the low nine bits count: 0100640 carries file-type bits yet gives rw-r-----, and 0421 shows
// each letter bound to its own bit.
TEST(PermissionText, NineLetters) {
  EXPECT_EQ(PermissionText(0), "---------");
  EXPECT_EQ(PermissionText(0777), "rwxrwxrwx");
  EXPECT_EQ(PermissionText(0100640), "rw-r-----");
  EXPECT_EQ(PermissionText(0421), "r---w---x");
}

}  // namespace
}  // namespace qv::tcp

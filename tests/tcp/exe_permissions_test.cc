#include "tcp/exe_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tcp_test_support.h"

namespace qv::tcp {
namespace {

TEST(ExePermissions, StrictAndLooseChecksOfTheModeBits) {
  const std::string path = testing::TempPath("companion");
  std::ofstream(path) << "#!/bin/sh\n";
  const std::string q = "\"" + path + "\"";
  struct Case {
    mode_t mode;
    std::string loose;   // empty: accepted
    std::string strict;  // empty: accepted
  };
  const std::string expected = " and expected \"r-x------\"";
  const std::string morePermissive = " and that's more permissive than \"rwxr-xr--\"";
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
      // Set-id and sticky bits are not among the nine.
      {04550, "", "File permissions for " + q + " are \"r-xr-x---\"" + expected},
      {01500, "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const Error loose = CheckExePermissions(path, false);
    const Error strict = CheckExePermissions(path, true);
    EXPECT_EQ(loose.IsNil() ? "" : loose.Message(), c.loose) << std::oct << c.mode;
    EXPECT_EQ(strict.IsNil() ? "" : strict.Message(), c.strict) << std::oct << c.mode;
  }
}

TEST(ExePermissions, MissingFileAndSymbolicLinks) {
  const std::string missing = testing::TempPath("absent");
  for (bool strict : {false, true}) {
    EXPECT_EQ(CheckExePermissions(missing, strict).Message(),
              "Could not stat() file \"" + missing + "\": No such file or directory");
  }
  // A link is judged by its target, not by its own (always rwxrwxrwx) bits.
  const std::string target = testing::TempPath("target");
  std::ofstream(target) << "x";
  ASSERT_EQ(::chmod(target.c_str(), 0500), 0);
  const std::string link = testing::TempPath("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(CheckExePermissions(link, true).IsNil());
}

TEST(ExePermissions, PermissionText) {
  EXPECT_EQ(PermissionText(0), "---------");
  EXPECT_EQ(PermissionText(0777), "rwxrwxrwx");
  EXPECT_EQ(PermissionText(0100640), "rw-r-----");
  EXPECT_EQ(PermissionText(0421), "r---w---x");
}

}  // namespace
}  // namespace qv::tcp

#include "host/owned_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::host {
namespace {

class OwnedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvownedXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string folder(const std::string& name, mode_t mode) const {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(OwnedPathTest, OpensAndCreatesOwnRegularFilesInPrivateFolders) {
  const std::string path = dir_ + "/own.csv";
  Result<int> created = OpenOwnedFile(path, O_RDWR | O_CREAT | O_APPEND, 0640);
  ASSERT_TRUE(created.ok()) << created.err.Message();
  struct stat st {};
  ASSERT_EQ(::fstat(created.value, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0137, 0u) << "no permission beyond 0640";
  ::close(created.value);
  Result<int> again = OpenOwnedFile(path, O_RDONLY, 0);
  ASSERT_TRUE(again.ok()) << again.err.Message();
  ::close(again.value);
}

TEST_F(OwnedPathTest, RefusesWhatOthersCouldChange) {
  const std::string target = dir_ + "/target";
  std::filesystem::create_symlink(target, dir_ + "/link");
  std::filesystem::create_directory_symlink(folder("real", 0755), dir_ + "/linked-folder");
  struct Case {
    std::string path;
    std::string error;
    int flags = O_RDONLY | O_CREAT;
  } cases[] = {
      {dir_ + "/link", "file " + dir_ + "/link: a symbolic link; remove it"},
      {dir_ + "/linked-folder/x",
       "folder " + dir_ + "/linked-folder: a symbolic link; make it a real folder"},
      {folder("group", 0775) + "/x",
       "folder " + dir_ + "/group: writable by group or others (mode 0775); chmod go-w it"},
      {folder("sticky", 01777) + "/x",
       "folder " + dir_ + "/sticky: writable by group or others (mode 1777); chmod go-w it"},
      {dir_ + "/real", "file " + dir_ + "/real: not a regular file; remove it", O_RDONLY},
  };
  for (const Case& c : cases) {
    Result<int> r = OpenOwnedFile(c.path, c.flags, 0600);
    EXPECT_EQ(r.value, -1) << c.path;
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_TRUE(r.err.Is(ErrUntrustedPath())) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was followed";

  if (::geteuid() == 0) {
    const std::string foreign = folder("foreign", 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(CheckPrivateFolder(foreign).Is(ErrUntrustedPath()));
    std::ofstream(dir_ + "/theirs") << "x";
    ASSERT_EQ(::chown((dir_ + "/theirs").c_str(), 65534, 65534), 0);
    Result<int> theirs = OpenOwnedFile(dir_ + "/theirs", O_RDONLY, 0);
    EXPECT_EQ(theirs.err.Message(),
              "file " + dir_ + "/theirs: owned by uid 65534, not by this process's uid 0; remove it");
  }
  // A missing folder is a plain failure, not a refusal.
  const Error missing = CheckPrivateFolder(dir_ + "/none");
  EXPECT_FALSE(missing.IsNil());
  EXPECT_FALSE(missing.Is(ErrUntrustedPath())) << missing.Message();
}

}  // namespace
}  // namespace qv::host

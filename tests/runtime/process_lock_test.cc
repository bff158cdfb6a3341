/*
 * Tests LockProcess: it creates the locking directory with mode 0755 whatever the umask, makes a
 * lock file of mode 0400 named by its second argument, refuses a second holder of the same name
 * while another name locks on its own, and exits the process with status 1 when the directory
 * cannot be created. Each test works in a fresh mkdtemp directory that TearDown removes.
 */
#include "runtime/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::runtime {
namespace {

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvlockXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcessLockTest, CreatesTheDirectoryAndRefusesASecondHolder) {
  const std::string locks = dir_ + "/run/locks";
  const mode_t umask = ::umask(0002);  // a group-writable default would make a folder the lock refuses
  const Error locked = LockProcess(locks, "qv-es-query_7");
  ::umask(umask);
  ASSERT_TRUE(locked.IsNil()) << locked.Message();
  struct stat st {};
  ASSERT_EQ(::stat(locks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755) << "whatever the umask";
  ASSERT_EQ(::stat((locks + "/qv-es-query_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400);

  // flock belongs to the open file: a second open in this process is another holder.
  const Error again = LockProcess(locks, "qv-es-query_7");
  ASSERT_FALSE(again.IsNil());
  EXPECT_NE(again.Message().find("qv-es-query_7"), std::string::npos) << again.Message();
  EXPECT_TRUE(LockProcess(locks, "qv-es-query_8").IsNil()) << "another host id is another lock";
}

TEST_F(ProcessLockTest, ADirectoryThatCannotBeMadeIsFatal) {
  // A regular file where a directory component is expected makes directory creation fail.
  std::ofstream(dir_ + "/file") << "x";
  // EXPECT_EXIT runs the call in a child process; the parentheses in the expected message are
  // escaped because the message is matched as a regular expression.
  EXPECT_EXIT(LockProcess(dir_ + "/file/locks", "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + dir_ + "/file/locks\\)");
}

}  // namespace
}  // namespace qv::runtime

#include "host/readlink.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::host {
namespace {

TEST(ReadlinkTest, TargetsAroundTheBufferSizes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-readlink-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // 127, 128 and 129 bytes sit at the first buffer's edge; 300 and 4000 need two and six doublings.
  for (std::size_t len : {1, 10, 127, 128, 129, 255, 256, 300, 4000}) {
    std::string target = "/nonexistent/" + std::string(len > 13 ? len - 13 : 0, 'x');
    target.resize(len, 'y');
    std::string link = dir + "/link" + std::to_string(len);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << len;
    auto [got, err] = Readlink(link);
    EXPECT_FALSE(err) << len << ": " << err.Message();
    EXPECT_EQ(got, target) << len;
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadlinkTest, Errors) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-readlink-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/plain") << "x";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir + "/missing", "readlink " + dir + "/missing: No such file or directory"},
      {dir + "/plain", "readlink " + dir + "/plain: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto [got, err] = Readlink(c.path);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(got, "");
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadlinkTest, ProcSelfExe) {
  auto [got, err] = Readlink("/proc/self/exe");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace qv::host

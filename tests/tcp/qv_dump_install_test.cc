// The companion's install step as the README runs it (cmake --install of the qv-dump component), and
// its securing step given the group of a throwaway user: the capability it grants, the destinations it
// refuses, and the installed companion capturing for that user. Needs root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "companion_user.h"
#include "tcp/companion_process.h"

namespace qv::tcp {
namespace {

using testing::CompanionUser;

struct Ran {
  int status = -1;
  std::string out;  // standard output and error
};

Ran RunOut(const std::string& command) {
  Ran r;
  FILE* p = ::popen(("PATH=/usr/sbin:/usr/bin:/sbin:/bin " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// cmake wraps long messages: the text without line breaks and indentation.
std::string Flat(const std::string& text) {
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      flat.push_back(' ');
    } else {
      flat.push_back(text[i]);
    }
  }
  return flat;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class QvDumpInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "setcap and a folder only root can write need root";
    ASSERT_TRUE(user_.Ready()) << user_.Problem();
    const char* build = std::getenv("QV_BINARY_DIR");
    const char* source = std::getenv("QV_SOURCE_DIR");
    ASSERT_TRUE(build != nullptr && source != nullptr);
    build_ = build;
    script_ = std::string(source) + "/tools/qv-dump/secure_install.cmake";
    char tmpl[] = "/var/lib/qvinstallXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  Ran Install(const std::string& prefix) const {
    return RunOut("cmake --install " + Quoted(build_) + " --component qv-dump --prefix " + Quoted(prefix));
  }
  // The securing step alone, with the user's group.
  Ran Secure(const std::string& file) const {
    const group* g = ::getgrgid(user_.Gid());
    const std::string name = g != nullptr ? g->gr_name : std::to_string(user_.Gid());
    return RunOut("cmake -DQV_DUMP_STEP=file -DQV_DUMP_FILE=" + Quoted(file) + " -DQV_DUMP_GROUP=" + name +
                  " -DQV_DUMP_SETCAP=ON -P " + Quoted(script_));
  }

  CompanionUser user_;
  std::string build_;
  std::string script_;
  std::string root_;
};

TEST_F(QvDumpInstall, GrantsTheRawSocketCapabilityAloneAndTheGroupMayCapture) {
  const std::string file = root_ + "/bin/qv-dump";
  const Ran installed = Install(root_);
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(RunOut("getcap " + Quoted(file)).out, file + " cap_net_raw=ep\n");
  const Ran secured = Secure(file);
  ASSERT_EQ(secured.status, 0) << secured.out;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, user_.Gid());
  EXPECT_EQ(st.st_mode & 07777, 0550u);
  EXPECT_EQ(RunOut("getcap " + Quoted(file)).out, file + " cap_net_raw=ep\n");

  // The user of that group captures with it on every interface, with a buffer size and without -p.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto started = CompanionProcess::Start(
      "/usr/bin/setpriv",
      {"--reuid=" + std::to_string(user_.Uid()), "--regid=" + std::to_string(user_.Gid()), "--init-groups",
       file, "-i", "any", "-B", "2", "-s", "96", "-n", "-w", "-", "-f", "tcp port 1"},
      out[1], devnull);
  ::close(out[1]);
  ::close(devnull);
  ASSERT_TRUE(started.ok()) << started.err.Message();
  char header[24];
  EXPECT_EQ(::read(out[0], header, sizeof header), static_cast<ssize_t>(sizeof header));
  ::close(out[0]);
  started.value->Kill(SIGTERM);
  EXPECT_TRUE(started.value->Wait().IsNil());
}

TEST_F(QvDumpInstall, RefusesADestinationOthersCanChange) {
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // makes the destination, returns the prefix
    std::string problem;                   // the folder it names and why, in the output
  };
  const std::string why = "must be owned by root and writable by nobody else";
  const Case cases[] = {
      {"group-writable bin",
       [&] {
         std::filesystem::create_directories(root_ + "/a/bin");
         ::chmod((root_ + "/a/bin").c_str(), 0775);
         return root_ + "/a";
       },
       "the destination folder " + root_ + "/a/bin (owner 0, mode 775) " + why},
      {"prefix of the user",
       [&] {
         std::filesystem::create_directories(root_ + "/b");
         ::chown((root_ + "/b").c_str(), user_.Uid(), user_.Gid());
         return root_ + "/b";
       },
       "the destination folder " + root_ + "/b (owner " + std::to_string(user_.Uid()) + ", mode 755) " + why},
      // A folder like /tmp: its sticky bit keeps others from root's entries, not from names yet unmade.
      {"below a folder like /tmp",
       [&] {
         std::filesystem::create_directories(root_ + "/tmp/c");
         ::chmod((root_ + "/tmp").c_str(), 01777);
         return root_ + "/tmp/c";
       },
       "the destination folder " + root_ + "/tmp (owner 0, mode 1777) " + why},
      {"a link on the way",
       [&] {
         std::filesystem::create_directories(root_ + "/d");
         std::filesystem::create_directory_symlink(root_ + "/d", root_ + "/d-link");
         return root_ + "/d-link";
       },
       root_ + "/d-link in the destination is a symbolic link, not a folder"},
  };
  for (const Case& c : cases) {
    const std::string prefix = c.prepare();
    const Ran r = Install(prefix);
    EXPECT_NE(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_NE(Flat(r.out).find(c.problem), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_FALSE(std::filesystem::exists(prefix + "/bin/qv-dump")) << c.name << ": copied anyway";
  }
}

// Whatever takes the file's place before it is secured is left alone: a link, or a file of another
// owner. The link's target keeps its group.
TEST_F(QvDumpInstall, SecuresOnlyTheFileItInstalled) {
  ASSERT_EQ(Install(root_).status, 0);
  const std::string file = root_ + "/bin/qv-dump";
  const std::string target = root_ + "/target";
  std::filesystem::copy_file(file, target);
  ASSERT_EQ(::chmod(target.c_str(), 0550), 0);
  struct Case {
    std::string name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"a link", [&] { std::filesystem::create_symlink(target, file); }},
      {"the user's file",
       [&] {
         std::filesystem::copy_file(target, file);
         ::chown(file.c_str(), user_.Uid(), user_.Gid());
         ::chmod(file.c_str(), 0550);
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    c.swap();
    const Ran r = Secure(file);
    EXPECT_NE(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_NE(Flat(r.out).find(file + " is not the root-owned regular file of mode 0550 that was installed"),
              std::string::npos)
        << c.name << "\n"
        << r.out;
    EXPECT_EQ(RunOut("getcap " + Quoted(file)).out, "") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u) << c.name;
  }
}

}  // namespace
}  // namespace qv::tcp

#pragma once
// Test support for the capture companion as it is meant to run: a throwaway unprivileged user and a
// copy of the built qv-dump that this user may run, given the capture capability with setcap. Both
// are removed again at the end. Needs root; everything it runs is searched in the usual system
// directories.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::tcp::testing {

// The built companion program (the build directory is given by the test environment).
inline std::string BuiltCompanion() {
  const char* dir = std::getenv("QV_BINARY_DIR");
  return dir == nullptr ? std::string() : std::string(dir) + "/tools/qv-dump/qv-dump";
}

// Runs a shell command with the system directories in PATH; true on exit status 0.
inline bool Run(const std::string& command) {
  const std::string line = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:\"$PATH\" " + command;
  return std::system(line.c_str()) == 0;
}

class CompanionUser {
 public:
  // On any failure Ready() is false and Problem() says what failed.
  CompanionUser() {
    problem_ = make();
    ready_ = problem_.empty();
  }
  ~CompanionUser() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (userMade_) Run("userdel " + name_ + " >/dev/null 2>&1");
  }
  CompanionUser(const CompanionUser&) = delete;
  CompanionUser& operator=(const CompanionUser&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Problem() const { return problem_; }
  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::string& Dir() const { return dir_; }
  // The copy with the capability: owned by the user, mode r-x------.
  const std::string& Companion() const { return companion_; }
  // The same program without them.
  const std::string& PlainCopy() const { return plain_; }
  // A script for a root process that runs Companion() as the user with the script's arguments.
  const std::string& AsUserScript() const { return asUser_; }
  std::string PidFile() const { return dir_ + "/companion.pid"; }
  // The process id the script wrote last; 0 when none.
  pid_t CompanionPid() const {
    std::ifstream in(PidFile());
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  // Makes the user and the copies; what failed, or nothing.
  std::string make() {
    if (::geteuid() != 0) return "needs root";
    if (!std::filesystem::exists(BuiltCompanion())) return "no built companion at " + BuiltCompanion();
    name_ = "qvdump" + std::to_string(::getpid());
    Run("userdel " + name_ + " >/dev/null 2>&1");
    if (!Run("useradd -M -s /usr/sbin/nologin " + name_)) return "useradd failed";
    userMade_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return "the new user is unknown";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;

    // The user must be able to enter the directory, and the agent accepts a companion only where root
    // alone can write every folder on the way (not /tmp); /var/lib is not mounted nosuid, so file
    // capabilities take effect.
    char tmpl[] = "/var/lib/qvcompanionXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);

    companion_ = dir_ + "/qv-dump";
    plain_ = dir_ + "/qv-dump-plain";
    std::error_code ec;
    std::filesystem::copy_file(BuiltCompanion(), companion_, ec);
    if (!ec) std::filesystem::copy_file(BuiltCompanion(), plain_, ec);
    if (ec) return "copy failed: " + ec.message();
    // Owner first: a change of owner clears file capabilities.
    if (::chown(companion_.c_str(), uid_, gid_) != 0 || ::chown(plain_.c_str(), uid_, gid_) != 0) {
      return "chown failed";
    }
    ::chmod(companion_.c_str(), 0500);
    ::chmod(plain_.c_str(), 0500);
    if (!Run("setcap cap_net_raw+ep " + companion_)) return "setcap failed";

    asUser_ = dir_ + "/as-user.sh";
    std::ofstream(asUser_) << "#!/bin/sh\necho $$ > '" << PidFile() << "'\nexec setpriv --reuid=" << uid_
                           << " --regid=" << gid_ << " --init-groups '" << companion_ << "' \"$@\"\n";
    ::chmod(asUser_.c_str(), 0700);
    return {};
  }

  bool ready_ = false;
  bool userMade_ = false;
  std::string problem_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string dir_;
  std::string companion_;
  std::string plain_;
  std::string asUser_;
};

// The value of the line `key` ("Uid:", "CapEff:") of a process's status file, its first field only.
inline std::string ProcStatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      const auto start = line.find_first_not_of(" \t", key.size());
      if (start == std::string::npos) return {};
      return line.substr(start, line.find_first_of(" \t", start) - start);
    }
  }
  return {};
}

}  // namespace qv::tcp::testing

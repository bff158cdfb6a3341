#pragma once
// Temporary folders for tests, and reading a file back whole.

#include <string>
#include <string_view>

namespace qv::testing {

// A temporary folder, removed with everything in it at the end. Other users may read it (mode 0755),
// so peers that drop their privileges can read what a test writes there. Throws when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string Path(std::string_view name) const;
  // Writes `content` to `name` inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qv::testing

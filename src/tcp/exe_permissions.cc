#include "tcp/exe_permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/format.h"

namespace qv::tcp {

namespace {
constexpr std::size_t kPermissionChars = 9;
}  // namespace

std::string PermissionText(unsigned mode) {
  static constexpr std::string_view kLetters = "rwxrwxrwx";
  std::string text(kPermissionChars, '-');
  for (std::size_t i = 0; i < kPermissionChars; ++i) {
    if ((mode & (1u << (kPermissionChars - 1 - i))) != 0) text[i] = kLetters[i];
  }
  return text;
}

Error CheckExePermissions(const std::string& path, bool strict) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Errorf("Could not stat() file %q: %s", path, std::strerror(errno));
  // Always nine characters: the text is made from the mode bits, not parsed from a listing.
  const std::string text = PermissionText(st.st_mode);
  if (strict) {
    if (text != kStrictExePermissions) {
      return Errorf("File permissions for %q are %q and expected %q", path, text, kStrictExePermissions);
    }
    return {};
  }
  const std::string_view loose = kLooseExePermissions;
  for (std::size_t i = 0; i < kPermissionChars; ++i) {
    if (text[i] != '-' && loose[i] == '-') {
      return Errorf("File permissions for %q are %q and that's more permissive than %q", path, text, loose);
    }
  }
  return {};
}

}  // namespace qv::tcp

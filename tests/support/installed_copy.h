// The program as a user has it: somewhere that stays. A build under /tmp
// would rightly take itself for a download run from a temporary folder (no
// start at login, no welcome question), so the tests then run a copy kept
// under /var/tmp, which the program does not count as temporary (it lasts
// across reboots), made once for each test program and removed at its end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

class InstalledCopy {
 public:
  InstalledCopy() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path built = fs::canonical(TARVEL_LINK_BIN, ec);
    if (ec || !built.string().starts_with("/tmp/")) return;
    std::string pattern = "/var/tmp/tarvel-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    fs::path copy = dir_ / "tarvel-link";
    if (fs::copy_file(built, copy, ec)) path_ = copy.string();
  }
  InstalledCopy(const InstalledCopy&) = delete;
  InstalledCopy& operator=(const InstalledCopy&) = delete;
  ~InstalledCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_ = TARVEL_LINK_BIN;
};

// The program's path to run: the build's, or its copy when the build is
// under /tmp.
inline const std::string& InstalledBinary() {
  static InstalledCopy copy;
  return copy.Path();
}

}  // namespace testsupport

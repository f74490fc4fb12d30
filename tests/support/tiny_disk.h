// A nearly full disk for tests of what a failed write does: a tmpfs of a few
// KiB mounted in a private mount namespace that a child process holds (made
// with unshare, so nothing of the machine's own mounts changes), reached
// from outside through that child's /proc/PID/root. Where unshare or the
// mount is refused, Create() says why and the test skips.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace testsupport {

class TinyDisk {
 public:
  // A tmpfs of kib KiB.
  static std::expected<std::unique_ptr<TinyDisk>, std::string> Create(int kib);
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;

  // The disk's folder as this process reaches it.
  const std::filesystem::path& Path() const { return path_; }

 private:
  TinyDisk(std::unique_ptr<TempDir> mountPoint, Process holder);

  std::unique_ptr<TempDir> mountPoint_;  // the folder the tmpfs covers inside the namespace
  Process holder_;                       // killed with the handle: the tmpfs goes with it
  std::filesystem::path path_;
};

}  // namespace testsupport

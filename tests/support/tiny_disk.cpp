// The tmpfs of TinyDisk: unshare makes the namespaces, a shell mounts the
// tmpfs and says so, then sleeps until the handle kills it.
#include "support/tiny_disk.h"

#include <fmt/format.h>

namespace testsupport {

// path_ is built from the members, since the parameters are already moved from, and so relies on
// being declared last. With pid 42 and folder /tmp/x it is /proc/42/root/tmp/x. unshare, sh and
// sleep replace each other by exec, so the pid stays valid.
TinyDisk::TinyDisk(std::unique_ptr<TempDir> mountPoint, Process holder)
    : mountPoint_(std::move(mountPoint)),
      holder_(std::move(holder)),
      path_(fmt::format("/proc/{}/root{}", holder_.Pid(), mountPoint_->Path().string())) {}

std::expected<std::unique_ptr<TinyDisk>, std::string> TinyDisk::Create(int kib) {
  auto dir = std::make_unique<TempDir>();
  const std::string script = fmt::format(
      "mount -t tmpfs -o size={}k,mode=0777 tarvel-tiny-disk '{}' && echo mounted && exec sleep 100000", kib,
      dir->Path().string());
  auto holder = Process::Start(
      "unshare", {"--user", "--map-root-user", "--mount", "--propagation", "private", "sh", "-c", script});
  if (!holder) return std::unexpected(fmt::format("cannot start unshare: {}", holder.error()));
  // The line is printed only after mount succeeded. A time-out or an early exit yields no line,
  // which also compares unequal and ends here.
  if (holder->ReadLine(10s) != "mounted") {
    return std::unexpected("cannot mount a tmpfs in a private mount namespace here (unshare --user --mount)");
  }
  std::unique_ptr<TinyDisk> disk(new TinyDisk(std::move(dir), std::move(*holder)));
  std::error_code ec;
  if (!std::filesystem::is_directory(disk->Path(), ec)) {
    return std::unexpected(fmt::format("cannot reach the tmpfs at {}", disk->Path().string()));
  }
  return disk;
}

}  // namespace testsupport

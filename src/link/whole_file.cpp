// The streaming zlib check and the one retry of a damaged session.
#include "link/whole_file.h"

#include <zlib.h>

#include <array>

#include <fmt/format.h>

#include "base/log.h"
#include "link/mychron.h"

namespace vero {

std::string StreamCheck::Text() const {
  switch (Fault) {
    case StreamFault::None:
      return "its zlib stream is whole";
    case StreamFault::Truncated:
      return fmt::format("its zlib stream ends early, at byte {}", At);
    case StreamFault::Corrupt:
      return fmt::format("its zlib stream is corrupt at byte {} ({})", At, Detail);
    case StreamFault::BadChecksum:
      return "its zlib stream fails its Adler-32 checksum";
    case StreamFault::Trailing:
      return fmt::format("bytes follow the end of its zlib stream, from byte {}", At);
  }
  return {};
}

StreamCheck CheckZlibStream(ByteView bytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {StreamFault::Corrupt, 0, "zlib could not start"};
  struct ender {
    z_stream* z;
    ~ender() { inflateEnd(z); }
  } end{&z};
  // Session files stay below 512 MiB, well inside zlib's 32-bit counts.
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(bytes.size());
  std::array<Bytef, 64 * 1024> scratch;
  auto at = [&] { return std::int64_t(bytes.size() - z.avail_in); };
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = uInt(scratch.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z.avail_in != 0) return {StreamFault::Trailing, at(), {}};
      return {};
    }
    if (rc == Z_DATA_ERROR) {
      const std::string why = z.msg ? z.msg : "invalid data";
      if (why == "incorrect data check") return {StreamFault::BadChecksum, at(), {}};
      return {StreamFault::Corrupt, at(), why};
    }
    if (rc == Z_NEED_DICT) return {StreamFault::Corrupt, at(), "it asks for a preset dictionary"};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {StreamFault::Corrupt, at(), z.msg ? z.msg : "zlib failed"};
    // All input taken and the output buffer not filled: the stream wants more.
    if (z.avail_in == 0 && z.avail_out != 0) return {StreamFault::Truncated, at(), {}};
  }
}

bool ChecksWhole(const SessionInfo& session, ByteView bytes) {
  std::string name = session.Name;
  for (char& c : name) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name.ends_with(".xrz") && LooksLikeZlib(bytes);
}

DeviceResult<WholeFile> DownloadWhole(const SessionInfo& session,
                                      const std::function<DeviceResult<Bytes>()>& download) {
  Bytes first = TRY(download());
  if (!ChecksWhole(session, first)) return WholeFile{std::move(first), {}};
  const StreamCheck check = CheckZlibStream(first);
  if (check.Whole()) return WholeFile{std::move(first), {}};
  Warnf("device", "{} arrived damaged: {}; downloading it once more from the start", session.Name, check.Text());
  first = {};  // the second copy is what is kept: no need to hold both
  Bytes second = TRY(download());
  if (!ChecksWhole(session, second)) return WholeFile{std::move(second), {}};
  const StreamCheck again = CheckZlibStream(second);
  if (again.Whole()) {
    Infof("device", "{}: the second copy is whole", session.Name);
    return WholeFile{std::move(second), {}};
  }
  return WholeFile{std::move(second), fmt::format("{} arrived damaged twice: {}.", session.Name, again.Text())};
}

}  // namespace vero

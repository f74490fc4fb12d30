// The whole-file check of a downloaded session: a .xrz session is a zlib
// stream, and one that ends early, fails its Adler-32 or has bytes after its
// end arrived damaged even though every frame's checksum held. Every place
// that keeps or hands on a session (get, the bridge, the save job) downloads
// through DownloadWhole, which fetches a damaged copy once more from byte 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "link/device.h"
#include "link/sessions.h"

namespace vero {

enum class StreamFault { None, Truncated, Corrupt, BadChecksum, Trailing };

struct StreamCheck {
  StreamFault Fault = StreamFault::None;
  std::int64_t At = 0;  // the byte of the file where the fault shows
  std::string Detail;   // zlib's own words for a corrupt stream

  bool Whole() const { return Fault == StreamFault::None; }
  // What is wrong, as the end of a sentence: "its zlib stream ends early, at byte 812".
  std::string Text() const;
};

// Inflates bytes as one zlib stream in a single pass through a small fixed
// buffer, whatever their size, and says whether the stream is whole: it
// ends, its Adler-32 matches, and nothing follows its end.
StreamCheck CheckZlibStream(ByteView bytes);

// Whether a session's bytes are checked whole: .xrz sessions that begin like
// a zlib stream. A file that does not is left to the callers' own warning.
bool ChecksWhole(const SessionInfo& session, ByteView bytes);

struct WholeFile {
  Bytes bytes;
  // Empty when the file is whole (or not checked); otherwise a sentence
  // naming the session and the fault of the second copy too.
  std::string fault;
};

// Downloads the session through download; a copy that fails the whole-file
// check is downloaded once more from byte 0. When the second copy is also
// damaged it is returned all the same (it may be the user's only copy),
// with the fault. Errors of either download pass up unchanged.
DeviceResult<WholeFile> DownloadWhole(const SessionInfo& session, const std::function<DeviceResult<Bytes>()>& download);

}  // namespace vero

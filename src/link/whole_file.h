// The whole-file check of a downloaded session: a .xrz session is a zlib
// stream, and one that ends early, fails its Adler-32 or has bytes after its
// end arrived damaged even though every frame's checksum held. Every place
// that keeps or hands on a session (get, the bridge, the save job) downloads
// through DownloadWhole, which fetches a damaged copy once more from byte 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// The inflaters a check can use: zlib, and Intel's ISA-L where the build has
// it (x86-64 and arm64), about twice as fast. Both give the same verdict and
// the same inflated size; where a stream is corrupt they may name the fault
// in other words and notice it a few bytes apart (up to a block header's
// length when ISA-L got the header in pieces), and an input that ends
// inside a block's header may end early to one and be corrupt to the other
// (neither calls it whole). ISA-L takes some Huffman code sets that zlib
// refuses (incomplete or over-subscribed ones) and inflates on: a damaged
// stream then fails its Adler-32 there instead.
enum class Inflater { Zlib, IsaL };
// ISA-L when the build has it, else zlib.
Inflater FastestInflater();
bool HaveInflater(Inflater which);

// The check of one zlib stream fed a piece at a time, as the bytes arrive:
// it inflates them through a small fixed buffer, whatever their size, and
// says whether the stream is whole: it ends, its Adler-32 matches, and
// nothing follows its end. The result does not depend on how the bytes were
// cut into pieces, but for where ISA-L notices a corrupt stream: it reads up
// to 8 bytes ahead when it has them. One thread uses a checker at a time.
class ZlibChecker {
 public:
  // An inflater the build lacks is replaced by zlib.
  explicit ZlibChecker(Inflater with = FastestInflater());
  ~ZlibChecker();
  ZlibChecker(const ZlibChecker&) = delete;
  ZlibChecker& operator=(const ZlibChecker&) = delete;

  // The next bytes of the stream; ignored once the result is settled.
  void Feed(ByteView next);
  // True once a fault is found that no later bytes can change.
  bool Settled() const;
  // How many bytes were taken since the start; none are once it settled.
  std::int64_t Fed() const;
  // The result if the bytes fed so far are the whole file.
  StreamCheck Result() const;
  // How many bytes the stream inflated to so far.
  std::int64_t Inflated() const;
  Inflater Uses() const;
  // Forgets every byte fed: the next one is the stream's first.
  void Restart();

 private:
  struct Shared;
  std::unique_ptr<Shared> state_;
};

// The same check of bytes that are all there: ZlibChecker fed them at once.
StreamCheck CheckZlibStream(ByteView bytes, Inflater with = FastestInflater());

// Whether a session's bytes are checked whole: .xrz sessions that begin like
// a zlib stream. A file that does not is left to the callers' own warning.
bool ChecksWhole(const SessionInfo& session, ByteView bytes);

struct WholeFile {
  Bytes bytes;
  // Empty when the file is whole (or not checked); otherwise a sentence
  // naming the session and the fault of the second copy too.
  std::string fault;
};

// How the check beside a download went, for the benchmark: the bytes the
// checking thread inflated and the time it spent on them; of those, the ones
// it had not reached when the last byte arrived, and how long the download
// waited for them; and the pieces that settled the file whole (0: the
// checker settled it).
struct BesideCheckStats {
  std::int64_t besideBytes = 0;
  Duration besideBusy{};
  std::int64_t afterBytes = 0;
  Duration afterTime{};
  int afterPieces = 0;
};

// How the checking thread runs beside a download: at the process's own
// priority (the default), or at nice 19, so that the transfer's threads take
// the processor from it whenever they wake. On a busy machine nice 19
// starves the checker, and what it has not reached when the last byte
// arrives then delays the download's end more than its share of the
// processor delays the transfer (bench/link/whole_file_bench.cpp compares
// them). When the download ends, the rest is checked on the caller's thread
// either way.
enum class CheckPriority { Same, Low };
void SetCheckPriority(CheckPriority priority);

// A download that shows the bytes it holds to watch as they arrive (null:
// nobody watches), as MyChron::Download does.
using WatchedDownload = std::function<DeviceResult<Bytes>(HeldBytesWatch* watch)>;

// Downloads the session through download; a copy that fails the whole-file
// check is downloaded once more from byte 0. When the second copy is also
// damaged it is returned all the same (it may be the user's only copy),
// with the fault. Errors of either download pass up unchanged.
//
// The check runs beside each download of a .xrz session, on a thread of its
// own that reads the bytes as they arrive and ends with the download, so
// that what is left to check when the last byte is in is little. Where the
// download outran it by far (loopback, or a fast wired link), the file is
// checked in pieces on several cores instead (link/pieces_check.h), and
// by the checker alone when the pieces do not settle it whole.
// stats, when given, tells how the check of the last copy went.
DeviceResult<WholeFile> DownloadWhole(const SessionInfo& session, const WatchedDownload& download,
                                      BesideCheckStats* stats = nullptr);
// The same for a download that cannot show its bytes: each copy is checked
// once it has all arrived.
DeviceResult<WholeFile> DownloadWhole(const SessionInfo& session, const std::function<DeviceResult<Bytes>()>& download);

}  // namespace vero

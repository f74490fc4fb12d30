// The streaming zlib check, run beside the download, and the one retry of a
// damaged session.
#include "link/whole_file.h"

#include <zlib.h>

#if TARVEL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "link/mychron.h"
#include "link/pieces_check.h"

namespace vero {

namespace {

bool xrzName(const SessionInfo& session) { return AsciiLower(session.Name).ends_with(".xrz"); }

std::atomic<CheckPriority> checkPriority{CheckPriority::Same};

}  // namespace

void SetCheckPriority(CheckPriority priority) { checkPriority = priority; }

std::string StreamCheck::Text() const {
  switch (Fault) {
    case StreamFault::None: return "its zlib stream is whole";
    case StreamFault::Truncated: return fmt::format("its zlib stream ends early, at byte {}", At);
    case StreamFault::Corrupt: return fmt::format("its zlib stream is corrupt at byte {} ({})", At, Detail);
    case StreamFault::BadChecksum: return "its zlib stream fails its Adler-32 checksum";
    case StreamFault::Trailing: return fmt::format("bytes follow the end of its zlib stream, from byte {}", At);
  }
  return {};
}

#if TARVEL_HAVE_ISAL
Inflater FastestInflater() { return Inflater::IsaL; }
bool HaveInflater(Inflater) { return true; }
#else
Inflater FastestInflater() { return Inflater::Zlib; }
bool HaveInflater(Inflater which) { return which == Inflater::Zlib; }
#endif

struct ZlibChecker::Shared {
  Inflater with = Inflater::Zlib;
  z_stream z{};
  bool started = false;  // inflateInit succeeded
  std::int64_t fed = 0;
  std::int64_t inflated = 0;
  std::optional<std::int64_t> endedAt;  // where the stream's end was found
  std::optional<StreamCheck> fault;     // settled: later bytes change nothing
#if TARVEL_HAVE_ISAL
  std::unique_ptr<inflate_state> isal;
  // The stream's first bytes, looked at as zlib does before ISA-L sees them:
  // the header, and the dictionary id when the header asks for one.
  std::array<std::uint8_t, 6> head{};
  std::size_t headHave = 0;
#endif
  std::array<Bytef, 64 * 1024> scratch;

  void FeedZlib(ByteView next);
#if TARVEL_HAVE_ISAL
  void FeedIsal(ByteView next);
  // Whether the header is settled as good; sets fault when it is bad.
  bool HeaderGood(ByteView& next);
#endif
};

ZlibChecker::ZlibChecker(Inflater with) : state_(std::make_unique<Shared>()) {
  Shared& s = *state_;
  s.with = HaveInflater(with) ? with : Inflater::Zlib;
#if TARVEL_HAVE_ISAL
  if (s.with == Inflater::IsaL) {
    s.isal = std::make_unique<inflate_state>();
    isal_inflate_init(s.isal.get());
    s.isal->crc_flag = ISAL_ZLIB;
    s.started = true;
    return;
  }
#endif
  s.started = inflateInit(&s.z) == Z_OK;
}

ZlibChecker::~ZlibChecker() {
  if (state_->started && state_->with == Inflater::Zlib) inflateEnd(&state_->z);
}

bool ZlibChecker::Settled() const { return !state_->started || state_->fault.has_value(); }

std::int64_t ZlibChecker::Fed() const { return state_->fed; }

std::int64_t ZlibChecker::Inflated() const { return state_->inflated; }

Inflater ZlibChecker::Uses() const { return state_->with; }

void ZlibChecker::Restart() {
  Shared& s = *state_;
#if TARVEL_HAVE_ISAL
  if (s.isal) {
    isal_inflate_reset(s.isal.get());
    s.isal->crc_flag = ISAL_ZLIB;
    s.headHave = 0;
  }
#endif
  if (s.started && s.with == Inflater::Zlib) inflateReset(&s.z);
  s.fed = 0;
  s.inflated = 0;
  s.endedAt.reset();
  s.fault.reset();
}

StreamCheck ZlibChecker::Result() const {
  if (!state_->started) return {StreamFault::Corrupt, 0, "zlib could not start"};
  if (state_->fault) return *state_->fault;
  if (state_->endedAt) return {};
  // All input taken and the stream wants more.
  return {StreamFault::Truncated, state_->fed, {}};
}

void ZlibChecker::Feed(ByteView next) {
  Shared& s = *state_;
  if (Settled() || next.empty()) return;
  [[maybe_unused]] const std::int64_t before = s.fed;  // used with ISA-L only
  s.fed += std::int64_t(next.size());
  if (s.endedAt) {
    s.fault = StreamCheck{StreamFault::Trailing, *s.endedAt, {}};
    return;
  }
#if TARVEL_HAVE_ISAL
  if (s.isal) {
    s.fed = before;  // counted as ISA-L takes the bytes
    s.FeedIsal(next);
    s.fed = before + std::int64_t(next.size());
    return;
  }
#endif
  s.FeedZlib(next);
}

void ZlibChecker::Shared::FeedZlib(ByteView next) {
  // Offsets count from the stream's first byte, whatever the pieces:
  // zlib's total_in runs on across calls until a restart.
  auto at = [&] { return std::int64_t(z.total_in); };
  while (!next.empty()) {
    // Session files stay below 512 MiB; the piece is cut to fit zlib's
    // 32-bit count all the same.
    const std::size_t piece = std::min<std::size_t>(next.size(), 1u << 30);
    z.next_in = const_cast<Bytef*>(next.data());
    z.avail_in = uInt(piece);
    next = next.subspan(piece);
    for (;;) {
      z.next_out = scratch.data();
      z.avail_out = uInt(scratch.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      inflated += std::int64_t(scratch.size() - z.avail_out);
      if (rc == Z_STREAM_END) {
        endedAt = at();
        if (z.avail_in != 0 || !next.empty()) fault = StreamCheck{StreamFault::Trailing, *endedAt, {}};
        return;
      }
      if (rc == Z_DATA_ERROR) {
        const std::string why = z.msg ? z.msg : "invalid data";
        if (why == "incorrect data check") {
          fault = StreamCheck{StreamFault::BadChecksum, at(), {}};
        } else {
          fault = StreamCheck{StreamFault::Corrupt, at(), why};
        }
        return;
      }
      if (rc == Z_NEED_DICT) {
        fault = StreamCheck{StreamFault::Corrupt, at(), "it asks for a preset dictionary"};
        return;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        fault = StreamCheck{StreamFault::Corrupt, at(), z.msg ? z.msg : "zlib failed"};
        return;
      }
      // All of this piece taken and the output buffer not filled: the
      // stream wants the next one.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  }
}

#if TARVEL_HAVE_ISAL
// zlib's own tests of the header, with its words, in its order, so that a
// bad header gets the same verdict from either inflater.
bool ZlibChecker::Shared::HeaderGood(ByteView& next) {
  const auto want = [&] { return headHave >= 2 && (head[1] & 0x20) ? std::size_t(6) : std::size_t(2); };
  while (headHave < want() && !next.empty()) {
    const std::size_t take = std::min(want() - headHave, next.size());
    std::copy_n(next.begin(), take, head.begin() + std::ptrdiff_t(headHave));
    headHave += take;
    next = next.subspan(take);
    if (headHave == 2) {
      const auto bad = [&](const char* why) {
        fault = StreamCheck{StreamFault::Corrupt, 2, why};
        return false;
      };
      if ((unsigned(head[0]) << 8 | head[1]) % 31 != 0) return bad("incorrect header check");
      if ((head[0] & 0x0F) != Z_DEFLATED) return bad("unknown compression method");
      if ((head[0] >> 4) + 8 > 15) return bad("invalid window size");
    }
  }
  if (headHave < want()) return false;
  if (want() == 6) {
    fault = StreamCheck{StreamFault::Corrupt, 6, "it asks for a preset dictionary"};
    return false;
  }
  return true;
}

void ZlibChecker::Shared::FeedIsal(ByteView next) {
  inflate_state& st = *isal;
  // The header goes to ISA-L too, from head, once it is known to be good.
  ByteView rest = next;
  st.avail_in = 0;
  if (headHave < 2 || (head[1] & 0x20)) {
    const bool good = HeaderGood(rest);
    fed += std::int64_t(next.size() - rest.size());
    if (!good) return;
    st.next_in = head.data();
    st.avail_in = 2;
  }
  // Where in the stream the reader stands: the bytes taken, less those ISA-L
  // holds and has not decoded yet.
  const auto at = [&] { return fed - st.tmp_in_size - st.read_in_length / 8; };
  bool headerPending = st.avail_in != 0;
  for (;;) {
    if (!headerPending) {
      if (rest.empty()) return;
      const std::size_t piece = std::min<std::size_t>(rest.size(), 1u << 30);
      st.next_in = const_cast<std::uint8_t*>(rest.data());
      st.avail_in = std::uint32_t(piece);
      rest = rest.subspan(piece);
    }
    for (;;) {
      st.next_out = scratch.data();
      st.avail_out = std::uint32_t(scratch.size());
      const std::uint32_t inBefore = st.avail_in;
      const int rc = isal_inflate(&st);
      if (!headerPending) fed += std::int64_t(inBefore - st.avail_in);
      inflated += std::int64_t(scratch.size() - st.avail_out);
      if (rc == ISAL_INCORRECT_CHECKSUM) {
        fault = StreamCheck{StreamFault::BadChecksum, at(), {}};
        return;
      }
      if (rc == ISAL_NEED_DICT) {
        fault = StreamCheck{StreamFault::Corrupt, at(), "it asks for a preset dictionary"};
        return;
      }
      if (rc < 0) {
        const char* why = rc == ISAL_INVALID_BLOCK        ? "invalid block"
                          : rc == ISAL_INVALID_SYMBOL     ? "invalid code"
                          : rc == ISAL_INVALID_LOOKBACK   ? "invalid distance too far back"
                          : rc == ISAL_INVALID_WRAPPER    ? "incorrect header check"
                          : rc == ISAL_UNSUPPORTED_METHOD ? "unknown compression method"
                                                          : "invalid data";
        fault = StreamCheck{StreamFault::Corrupt, at(), why};
        return;
      }
      if (st.block_state == ISAL_BLOCK_FINISH) {
        // ISA-L reads ahead: what it took past the stream's end follows it.
        endedAt = at();
        if (st.avail_in != 0 || !rest.empty() || *endedAt < fed) {
          fault = StreamCheck{StreamFault::Trailing, *endedAt, {}};
        }
        return;
      }
      if (st.avail_in == 0 && st.avail_out != 0) break;
    }
    headerPending = false;
  }
}
#endif

StreamCheck CheckZlibStream(ByteView bytes, Inflater with) {
  ZlibChecker checker(with);
  checker.Feed(bytes);
  return checker.Result();
}

bool ChecksWhole(const SessionInfo& session, ByteView bytes) { return xrzName(session) && LooksLikeZlib(bytes); }

namespace {

// The whole-file check of one download, run on a thread of its own while the
// bytes arrive. It reads them straight from the transfer's buffer, never past
// the length it was last shown, and holds the lock only to look at what is
// shown, never while inflating; before the transfer drops or moves the
// bytes (Dropping) it waits for the slice being read, and the check starts
// over with the bytes shown next. A checker that catches up sleeps until a
// good handful of bytes is waiting: waking it for every small frame would
// cost the transfer more than the checking saves. When the download ends, the
// thread stops after its slice and the caller checks what it had not reached.
class BesideCheck final : public HeldBytesWatch {
 public:
  BesideCheck() {
    try {
      thread_ = std::thread([this] {
        NameThread("zlib-check");
        // Only this thread: a nice value belongs to a thread on Linux. A
        // refusal leaves it as it is.
        if (checkPriority == CheckPriority::Low) {
          (void)::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 19);
        }
        run();
      });
    } catch (const std::system_error&) {
      // No thread to be had: finish checks everything after the download.
    }
  }
  ~BesideCheck() { Stop(); }
  BesideCheck(const BesideCheck&) = delete;
  BesideCheck& operator=(const BesideCheck&) = delete;

  void Grew(ByteView held) override {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      held_ = held;
      wake = sleeping_ && held.size() >= wakeAt_;
      // One wake-up is enough until the checker sleeps again.
      if (wake) wakeAt_ = SIZE_MAX;
    }
    if (wake) wake_.notify_one();
  }

  void Dropping() override {
    std::unique_lock lock(mutex_);
    ++generation_;
    held_ = {};
    wakeAt_ = wakeAfter;
    released_.wait(lock, [&] { return !reading_; });
  }

  // Ends the thread; at once when it sleeps, after the slice it reads
  // otherwise. Safe more than once.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // The result of CheckZlibStream(file), file being the bytes the download
  // handed back. The checking thread ends after the slice it reads (it may
  // run at a low priority), and what it has not reached yet is checked
  // here; without a thread, everything is. When that is much, the whole
  // file is tried in pieces first.
  StreamCheck Finish(ByteView file, BesideCheckStats* stats) {
    const auto began = std::chrono::steady_clock::now();
    std::int64_t left = std::int64_t(file.size());
    if (thread_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        // What it read counts only if it read this very storage since the
        // last Dropping; otherwise it starts over on file.
        if (fedShown_ > 0 && (checkedBase_ != file.data() || std::size_t(fedShown_) > file.size())) ++generation_;
        held_ = file;
        stop_ = true;
        left = std::int64_t(file.size()) - (checkedGeneration_ == generation_ ? fedShown_ : 0);
      }
      wake_.notify_one();
      thread_.join();
    }
    // The thread has ended: its checker and marks are this thread's now.
    const std::int64_t byThread = checkedBase_ == file.data() ? checker_.Fed() : 0;
    if (checkedGeneration_ != generation_ || checkedBase_ != file.data()) checker_.Restart();
    const auto done = [&](StreamCheck check, int pieces) {
      if (stats) {
        *stats = {.besideBytes = byThread,
                  .besideBusy = busy_,
                  .afterBytes = left,
                  .afterTime = std::chrono::steady_clock::now() - began,
                  .afterPieces = pieces};
      }
      return check;
    };
    const std::int64_t fed = std::min<std::int64_t>(checker_.Fed(), std::int64_t(file.size()));
    if (const int pieces = piecesFor(std::int64_t(file.size()) - fed, std::int64_t(file.size()));
        pieces > 1 && !checker_.Settled()) {
      // Only a whole stream is settled in pieces; anything else is left to
      // the checker, which names the fault.
      if (WholeInPieces(file, {.pieces = pieces})) return done({}, pieces);
    }
    checker_.Feed(file.subspan(std::size_t(fed)));
    return done(checker_.Result(), 0);
  }

 private:
  // The most read between two looks at the shared state: bounds how long
  // Dropping and stop wait (a few ms of deflated data).
  static constexpr std::size_t slice = 256 * 1024;
  // New bytes that wake a checker that has caught up: about 0.2 ms of
  // stored blocks to check, 2 ms of deflated ones, a few hundred wake-ups
  // for 64 MiB.
  static constexpr std::size_t wakeAfter = 256 * 1024;

  // Pieces for the rest of a check after the last byte: where the checking
  // thread fell far behind (on loopback a download outruns one inflating
  // core three to one), the whole file in pieces on several cores ends
  // sooner than the rest on one. 1: the checker goes on alone.
  static int piecesFor(std::int64_t rest, std::int64_t size) {
    constexpr std::int64_t worthIt = 4 << 20;  // about 13 ms of inflating on one core
    if (rest < worthIt || rest < size / 4) return 1;
    return int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8));
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (checkedGeneration_ != generation_) {
        checker_.Restart();
        fedShown_ = 0;
        checkedGeneration_ = generation_;
      }
      const auto fed = std::size_t(checker_.Fed());
      if (!checker_.Settled() && held_.size() > fed) {
        const ByteView next = held_.subspan(fed, std::min(slice, held_.size() - fed));
        checkedBase_ = held_.data();
        reading_ = true;
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        checker_.Feed(next);
        busy_ += std::chrono::steady_clock::now() - began;
        lock.lock();
        fedShown_ = checker_.Fed();
        reading_ = false;
        released_.notify_all();
        continue;
      }
      wakeAt_ = checker_.Settled() ? SIZE_MAX : fed + wakeAfter;
      sleeping_ = true;
      wake_.wait(lock);
      sleeping_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;      // the checker: bytes to read, or stop
  std::condition_variable released_;  // Dropping: the checker read its slice
  // Under mutex_.
  ByteView held_;
  std::uint64_t generation_ = 0;  // one more at every Dropping
  bool reading_ = false;          // the checker reads held_'s storage unlocked
  bool sleeping_ = false;
  std::size_t wakeAt_ = wakeAfter;  // held length that wakes a sleeping checker
  bool stop_ = false;
  std::int64_t fedShown_ = 0;  // checker_.Fed() after the last slice
  // The checker thread's (checkedBase_ written under mutex_ too), and the
  // caller's once it has ended.
  ZlibChecker checker_;
  std::uint64_t checkedGeneration_ = 0;
  const std::uint8_t* checkedBase_ = nullptr;  // the storage checker_ was fed from
  Duration busy_{};                            // spent inflating, for the stats
  std::thread thread_;
};

// One copy of a session, and its check when it is checked.
struct CheckedCopy {
  Bytes bytes;
  std::optional<StreamCheck> check;
};

DeviceResult<CheckedCopy> downloadChecked(const SessionInfo& session, const WatchedDownload& download,
                                          BesideCheckStats* stats) {
  if (!xrzName(session)) return CheckedCopy{TRY(download(nullptr)), std::nullopt};
  // Ended before download's error passes up, after the download let go of
  // its bytes.
  BesideCheck beside;
  Bytes bytes = TRY(download(&beside));
  if (!ChecksWhole(session, bytes)) {
    beside.Stop();
    return CheckedCopy{std::move(bytes), std::nullopt};
  }
  const StreamCheck check = beside.Finish(bytes, stats);
  return CheckedCopy{std::move(bytes), check};
}

}  // namespace

DeviceResult<WholeFile> DownloadWhole(const SessionInfo& session, const WatchedDownload& download,
                                      BesideCheckStats* stats) {
  CheckedCopy first = TRY(downloadChecked(session, download, stats));
  if (!first.check || first.check->Whole()) return WholeFile{std::move(first.bytes), {}};
  Warnf("device", "{} arrived damaged: {}; downloading it once more from the start", session.Name, first.check->Text());
  first = {};  // the second copy is what is kept: no need to hold both
  CheckedCopy second = TRY(downloadChecked(session, download, stats));
  if (!second.check) return WholeFile{std::move(second.bytes), {}};
  if (second.check->Whole()) {
    Infof("device", "{}: the second copy is whole", session.Name);
    return WholeFile{std::move(second.bytes), {}};
  }
  return WholeFile{std::move(second.bytes),
                   fmt::format("{} arrived damaged twice: {}.", session.Name, second.check->Text())};
}

DeviceResult<WholeFile> DownloadWhole(const SessionInfo& session,
                                      const std::function<DeviceResult<Bytes>()>& download) {
  return DownloadWhole(session, WatchedDownload([&](HeldBytesWatch*) { return download(); }));
}

}  // namespace vero

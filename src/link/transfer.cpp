// Moving one file from the MyChron over an open device connection: a read
// request, one or two header frames that announce the size, then one chunk
// request per data frame, each naming the offset it wants next. The offset in
// every request and answer is what lets a file broken off by a dropped Wi-Fi
// resume on a new connection from the bytes already held.
//
// Memory: the caller's resume buffer is reserved once at the announced size
// (which is why sizes above 512 MiB are refused first), data is appended to
// it straight from the frame reader's buffer, and on success the buffer
// itself is handed back, so a download costs one file-sized buffer. A
// HeldBytesWatch reads the same buffer on its own thread: appends only ever
// go past the bytes it was shown and never reallocate, and the buffer is
// cleared or reserved anew only after Dropping.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "link/device.h"

namespace vero {

namespace {

constexpr std::uint32_t maxFileSize = 512u * 1024 * 1024;

// Asks for transparent huge pages under a large buffer. Filling a fresh
// buffer otherwise costs one page fault per 4 KiB, and in a stop-and-wait
// exchange every one of them lies on the path of the next request: at
// 64 MiB that is the largest cost the client adds to the network's own.
void preferHugePages(const Bytes& buffer) {
  constexpr std::size_t page = 4096;
  if (buffer.capacity() < 4 * 1024 * 1024) return;
  auto from = (reinterpret_cast<std::uintptr_t>(buffer.data()) + page - 1) & ~std::uintptr_t(page - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(buffer.data()) + buffer.capacity()) & ~std::uintptr_t(page - 1);
  // Only advice: where the kernel has no huge pages the buffer works as before.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Faults in the unfilled part of a large resume buffer on a thread of its
// own, a huge page at a time, ahead of the data. A fresh buffer costs the
// kernel a zeroed page for every page first written, and in a stop-and-wait
// exchange that work, done by the receiving thread, would delay every next
// request; here it runs beside the download instead. Populating writes
// nothing the program sees, so it never races with the data being appended.
// Joined when it goes out of scope; MADV_POPULATE_WRITE needs Linux 5.14, and
// where it fails the pages are simply faulted in as the data arrives.
class PageFiller {
 public:
  explicit PageFiller(const Bytes& buffer) {
    constexpr std::uintptr_t page = 4096;
    if (buffer.capacity() < 4 * 1024 * 1024) return;
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t from = (base + buffer.size() + page - 1) & ~(page - 1);
    const std::uintptr_t to = (base + buffer.capacity()) & ~(page - 1);
    if (to <= from) return;
    thread_ = std::jthread([from, to](std::stop_token stop) {
      NameThread("page-fill");
      constexpr std::uintptr_t step = 2 * 1024 * 1024;
      for (std::uintptr_t at = from; at < to && !stop.stop_requested(); at += step) {
        if (::madvise(reinterpret_cast<void*>(at), std::min(step, to - at), MADV_POPULATE_WRITE) != 0) return;
      }
    });
  }

 private:
  std::jthread thread_;
};

DeviceError unexpected(std::string message) { return {DeviceErrorKind::UnexpectedReply, std::move(message)}; }

// Makes buffer ready to take size bytes after what it holds: held data as
// long as the whole file cannot belong to it and goes, and the storage is
// reserved at once so that appends never move it.
void fitBuffer(Bytes& buffer, std::uint32_t size, const std::string& label, HeldBytesWatch* watch) {
  if (buffer.size() >= size) {
    if (watch) watch->Dropping();
    buffer.clear();
  }
  if (!buffer.empty()) Infof("device", "{}: resuming at byte {} of {}", label, buffer.size(), size);
  if (buffer.capacity() < size) {
    // The storage moves: whatever reads it beside the transfer lets go first.
    if (watch) watch->Dropping();
    buffer.reserve(size);
    preferHugePages(buffer);
  }
}

// The transfer's rate in the log: an info line every `every` while it runs,
// and the connection's average once the file is in.
class RateLog {
 public:
  RateLog(std::string_view label, std::uint32_t size, std::size_t held, Duration every)
      : label_(label), size_(size), every_(every), bytesAtReport_(std::int64_t(held)) {}

  void Held(std::size_t bytes) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastReport_ < every_) return;
    double seconds = std::chrono::duration<double>(now - lastReport_).count();
    auto count = std::int64_t(bytes);
    Infof("device", "{}: {} of {}, {:.1f} KB/s", label_, HumanBytes(count), HumanBytes(size_),
          double(count - bytesAtReport_) / seconds / 1024);
    lastReport_ = now;
    bytesAtReport_ = count;
  }

  void Finished(std::size_t bytes) const {
    Debugf("device", "{}: this connection moved at {:.1f} KB/s", label_,
           double(bytes) / std::max(SecondsSince(began_), 0.001) / 1024);
  }

 private:
  std::string_view label_;
  std::uint32_t size_;
  Duration every_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastReport_ = began_;
  std::int64_t bytesAtReport_;
};

}  // namespace

std::string describeHeader(const Frame& frame) {
  std::string size;
  if (frame.Payload.size() >= 20) size = fmt::format(" size@16={}", le32(frame.Payload, 16));
  return fmt::format("{}{}: {}", frame.Summary(), size, Hex(frame.Payload, 24));
}

DeviceResult<Bytes> DeviceConnection::Transfer(const ReadRequest& request, TransferTrace& trace, Bytes& buffer,
                                               const ProgressFunc& progress, HeldBytesWatch* watch) {
  const std::string label = request.Label();
  // However the transfer ends, the capture holds none of it back.
  const struct Settled {
    DeviceConnection& conn;
    ~Settled() { conn.Settle(); }
  } settled{*this};
  TRYV(Send(commandMessage(request)));
  const std::uint32_t size = TRY(announcedSize(label, trace));
  fitBuffer(buffer, size, label, watch);

  const PageFiller filler(buffer);
  RateLog rate(label, size, buffer.size(), progressEvery);
  std::string what;  // one string for every chunk's wait, not one each
  while (buffer.size() < size) {
    TRYV(CheckStop());
    TRYV(receiveChunk(label, size, buffer, watch, what));
    trace.Chunks++;
    if (progress) progress(std::int64_t(buffer.size()), std::int64_t(size));
    rate.Held(buffer.size());
  }
  trace.Bytes = std::int64_t(buffer.size());
  rate.Finished(buffer.size());
  Bytes done = std::move(buffer);
  buffer = Bytes();
  return done;
}

DeviceResult<std::uint32_t> DeviceConnection::announcedSize(const std::string& label, TransferTrace& trace) {
  // One header frame, kept in the trace: the size it announces at byte 16.
  // which names the header in the error ("a" or "a second").
  auto sizeHeader = [&](std::string what, std::string_view which) -> DeviceResult<std::uint32_t> {
    Frame header = TRY(NextFrame(what));
    trace.Headers.push_back(describeHeader(header));
    if (header.Payload.size() < 20) {
      return std::unexpected(unexpected(fmt::format("Expected {} 64-byte header for {}, got {}: {}.", which, label,
                                                    header.Summary(), Hex(header.Payload, 32))));
    }
    return le32(header.Payload, 16);
  };
  std::uint32_t size = TRY(sizeHeader("the header for " + label, "a"));
  if (size == 0) size = TRY(sizeHeader("the size of " + label, "a second"));
  Debugf("device", "{}: {} bytes announced", label, size);
  if (size > maxFileSize) {
    return std::unexpected(
        unexpected(fmt::format("The MyChron announced {} bytes for {}, which cannot be right.", size, label)));
  }
  return size;
}

DeviceResult<void> DeviceConnection::receiveChunk(const std::string& label, std::uint32_t size, Bytes& buffer,
                                                  HeldBytesWatch* watch, std::string& what) {
  std::size_t have = buffer.size();
  TRYV(Send(ackMessage(std::uint32_t(have))));
  what.clear();
  fmt::format_to(std::back_inserter(what), "data at byte {} of {}", have, label);
  // The payload stays in the reader's buffer (checksum already verified)
  // until it is appended below: one copy from the socket to the file.
  const FrameView data = TRY(NextFrameView(what));
  if (data.Payload.size() <= 4) {
    return std::unexpected(unexpected(fmt::format("Expected data for {}, got {} {} B: {}.", label, data.Tag,
                                                  data.Payload.size(), Hex(data.Payload, 32))));
  }
  std::uint32_t offset = le32(data.Payload, 0);
  if (offset == 0 && have != 0) {
    Warnf("device", "{}: the MyChron did not resume at byte {}; starting again from 0", label, have);
    if (watch) watch->Dropping();
    buffer.clear();
    have = 0;
  }
  if (offset != have) {
    return std::unexpected(
        unexpected(fmt::format("The MyChron sent data for byte {} when byte {} was asked for.", offset, have)));
  }
  // A frame may carry more than the file has left; the excess is dropped.
  std::size_t take = std::min<std::size_t>(data.Payload.size() - 4, size - have);
  buffer.insert(buffer.end(), data.Payload.begin() + 4, data.Payload.begin() + 4 + std::ptrdiff_t(take));
  if (watch) watch->Grew(buffer);
  Debugf("device", "{}: chunk at {}, {} B, {}/{}", label, offset, data.Payload.size() - 4, buffer.size(), size);
  return {};
}

}  // namespace vero

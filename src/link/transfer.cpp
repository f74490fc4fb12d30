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

}  // namespace

std::string describeHeader(const Frame& frame) {
  std::string size;
  if (frame.Payload.size() >= 20) size = fmt::format(" size@16={}", le32(frame.Payload, 16));
  return fmt::format("{}{}: {}", frame.Summary(), size, Hex(frame.Payload, 24));
}

DeviceResult<Bytes> DeviceConnection::Transfer(const ReadRequest& request, TransferTrace& trace, Bytes& buffer,
                                               const ProgressFunc& progress, HeldBytesWatch* watch) {
  const std::string label = request.Label();
  TRYV(Send(commandMessage(request)));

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

  // Data held from an earlier attempt that is as long as the whole file
  // cannot belong to it.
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

  const PageFiller filler(buffer);
  std::string what;
  const auto began = std::chrono::steady_clock::now();
  auto lastReport = began;
  std::int64_t bytesAtReport = std::int64_t(buffer.size());
  for (;;) {
    std::size_t have = buffer.size();
    if (have >= size) {
      trace.Bytes = std::int64_t(have);
      Debugf("device", "{}: this connection moved at {:.1f} KB/s", label,
             double(have) / std::max(SecondsSince(began), 0.001) / 1024);
      Bytes done = std::move(buffer);
      buffer = Bytes();
      return done;
    }
    TRYV(CheckStop());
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
    trace.Chunks++;
    if (watch) watch->Grew(buffer);
    Debugf("device", "{}: chunk at {}, {} B, {}/{}", label, offset, data.Payload.size() - 4, buffer.size(), size);
    if (progress) progress(std::int64_t(buffer.size()), std::int64_t(size));
    auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= progressEvery) {
      double seconds = std::chrono::duration<double>(now - lastReport).count();
      std::int64_t held = std::int64_t(buffer.size());
      Infof("device", "{}: {} of {}, {:.1f} KB/s", label, HumanBytes(held), HumanBytes(size),
            double(held - bytesAtReport) / seconds / 1024);
      lastReport = now;
      bytesAtReport = held;
    }
  }
}

}  // namespace vero

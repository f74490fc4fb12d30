// Frame encoding and decoding.
#include "link/frame.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/log.h"

namespace vero {

std::string Frame::Summary() const { return fmt::format("{} {} B", Tag, Payload.size()); }

std::string FrameError::Error() const {
  if (!OutOfStep.empty()) return fmt::format("the byte stream is out of step ({})", OutOfStep);
  return fmt::format("a {} frame failed its checksum (sent {:04x}, computed {:04x})", Tag, Got, Expected);
}

std::string readErrorText(const ReadError& e) {
  return std::visit([](const auto& err) { return std::string(err.Error()); }, e);
}

namespace {

// The byte sum behind Checksum, optionally copying the bytes to dst on the
// way so that a received payload is read once, not once to copy it and again
// to add it up. Only the sum modulo 65,536 matters, so it is kept in 64 bits
// and cut at the end. On x86-64, PSADBW adds 16 (or, with AVX2, 32) bytes at
// a time into 64-bit lanes, several times faster than the widening adds a
// compiler makes of the plain loop; the 32-byte loads and stores of AVX2 also
// nearly double the speed of the copy. The tails, and other processors, use
// the plain loop.
template <bool Copy>
std::uint64_t sumPlain(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += src[i];
    if constexpr (Copy) dst[i] = src[i];
  }
  return sum;
}

#if defined(__x86_64__)
template <bool Copy>
std::uint64_t sumSse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero;
  __m128i acc1 = zero;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    if constexpr (Copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    }
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(a, zero));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(b, zero));
  }
  __m128i acc = _mm_add_epi64(acc0, acc1);
  std::uint64_t sum = std::uint64_t(_mm_cvtsi128_si64(acc)) +
                      std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
  return sum + sumPlain<Copy>(dst + i, src + i, n - i);
}

template <bool Copy>
__attribute__((target("avx2"))) std::uint64_t sumAvx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero;
  __m256i acc1 = zero;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    if constexpr (Copy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    }
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(a, zero));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(b, zero));
  }
  __m256i acc = _mm256_add_epi64(acc0, acc1);
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  std::uint64_t sum = std::uint64_t(_mm_cvtsi128_si64(half)) +
                      std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
  return sum + sumPlain<Copy>(dst + i, src + i, n - i);
}

template <bool Copy>
__attribute__((target("avx512f,avx512bw"))) std::uint64_t sumAvx512(std::uint8_t* dst, const std::uint8_t* src,
                                                                    std::size_t n) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc0 = zero;
  __m512i acc1 = zero;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m512i a = _mm512_loadu_si512(src + i);
    __m512i b = _mm512_loadu_si512(src + i + 64);
    if constexpr (Copy) {
      _mm512_storeu_si512(dst + i, a);
      _mm512_storeu_si512(dst + i + 64, b);
    }
    acc0 = _mm512_add_epi64(acc0, _mm512_sad_epu8(a, zero));
    acc1 = _mm512_add_epi64(acc1, _mm512_sad_epu8(b, zero));
  }
  // The tail, under 128 bytes: a masked load reads only the bytes that exist.
  for (; i < n; i += 64) {
    const std::size_t left = std::min<std::size_t>(64, n - i);
    const __mmask64 mask = left == 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
    __m512i a = _mm512_maskz_loadu_epi8(mask, src + i);
    if constexpr (Copy) _mm512_mask_storeu_epi8(dst + i, mask, a);
    acc0 = _mm512_add_epi64(acc0, _mm512_sad_epu8(a, zero));
  }
  // Through memory: g++ 12's own lane-extracting intrinsics trip -Wuninitialized.
  std::uint64_t lanes[8];
  _mm512_storeu_si512(lanes, _mm512_add_epi64(acc0, acc1));
  std::uint64_t sum = 0;
  for (std::uint64_t lane : lanes) sum += lane;
  return sum;
}

#endif

// The fastest path this processor runs, found once.
SumPath bestSumPath() {
  static const SumPath best = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")) return SumPath::Avx512;
    if (__builtin_cpu_supports("avx2")) return SumPath::Avx2;
    return SumPath::Sse2;
#else
    return SumPath::Plain;
#endif
  }();
  return best;
}

// A path forced by forceSumPath, or -1 for the best one.
std::atomic<int> forcedPath{-1};

SumPath activeSumPath() {
  const int forced = forcedPath.load(std::memory_order_relaxed);
  return forced < 0 ? bestSumPath() : SumPath(forced);
}

template <bool Copy>
std::uint16_t byteSum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  switch (activeSumPath()) {
#if defined(__x86_64__)
    case SumPath::Avx512: return std::uint16_t(sumAvx512<Copy>(dst, src, n));
    case SumPath::Avx2: return std::uint16_t(sumAvx2<Copy>(dst, src, n));
    case SumPath::Sse2: return std::uint16_t(sumSse2<Copy>(dst, src, n));
#endif
    default: return std::uint16_t(sumPlain<Copy>(dst, src, n));
  }
}

}  // namespace

std::vector<SumPath> supportedSumPaths() {
  std::vector<SumPath> paths{SumPath::Plain};
  // Every x86-64 processor has SSE2; the paths are ordered, so the best one
  // closes the list.
  for (SumPath p : {SumPath::Sse2, SumPath::Avx2, SumPath::Avx512}) {
    if (p <= bestSumPath()) paths.push_back(p);
  }
  return paths;
}

void forceSumPath(std::optional<SumPath> path) { forcedPath.store(path ? int(*path) : -1, std::memory_order_relaxed); }

std::uint16_t Checksum(ByteView payload) { return byteSum<false>(nullptr, payload.data(), payload.size()); }

Bytes EncodeFrame(std::string_view tag, ByteView payload, std::uint8_t flag) {
  if (tag.size() != 4) {
    std::fputs("frame tags are four ASCII characters\n", stderr);
    std::abort();
  }
  Bytes out(payload.size() + 20);
  std::uint8_t* p = out.data();
  p[0] = '<';
  p[1] = 'h';
  std::memcpy(p + 2, tag.data(), 4);
  putLe32(p + 6, std::uint32_t(payload.size()));
  p[10] = flag;
  p[11] = '>';
  std::uint16_t sum = byteSum<true>(p + 12, payload.data(), payload.size());
  std::uint8_t* t = p + 12 + payload.size();
  t[0] = '<';
  std::memcpy(t + 1, tag.data(), 4);
  putLe16(t + 5, sum);
  t[7] = '>';
  return out;
}

void FrameReader::makeRoom(std::size_t want) {
  if (start_ > 65536) {
    std::memmove(buf_.get(), buf_.get() + start_, len_ - start_);
    len_ -= start_;
    start_ = 0;
  }
  if (cap_ - len_ >= want) return;
  std::size_t newCap = std::max<std::size_t>(cap_ * 2, len_ + want);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(newCap);
  if (len_) std::memcpy(grown.get(), buf_.get(), len_);
  buf_ = std::move(grown);
  cap_ = newCap;
}

std::expected<void, SockError> FrameReader::Fill(std::size_t count, Duration limit, const StopCheck& stop) {
  while (Available() < count) {
    constexpr std::size_t chunk = 65536;
    makeRoom(chunk);
    auto got = src_->Receive(std::span(buf_.get() + len_, chunk), limit, stop);
    if (!got) return std::unexpected(std::move(got).error());
    len_ += *got;
    if (onBytes) onBytes();
  }
  return {};
}

ByteView FrameReader::Take(std::size_t n) {
  ByteView out(buf_.get() + start_, n);
  start_ += n;
  return out;
}

std::expected<FrameView, ReadError> FrameReader::cut(Duration limit, const StopCheck& stop) {
  if (auto ok = Fill(12, limit, stop); !ok) return std::unexpected(ok.error());
  ByteView head = Take(12);
  if (head[0] != '<' || head[1] != 'h' || head[11] != '>') {
    return std::unexpected(FrameError{.OutOfStep = "expected a frame header, got " + Hex(head, 32)});
  }
  // The tag is kept apart: the fill below may compact the header away.
  std::memcpy(tag_, head.data() + 2, 4);
  const std::string_view name(tag_, 4);
  const std::uint8_t flag = head[10];
  const std::uint32_t n = le32(head, 6);
  if (n > maxFramePayload) {
    return std::unexpected(FrameError{.OutOfStep = fmt::format("{} frame claims {} bytes", name, n)});
  }
  // The fill may move the buffer, so the views are taken after it.
  if (auto ok = Fill(std::size_t(n) + 8, limit, stop); !ok) return std::unexpected(ok.error());
  ByteView body = Take(n);
  trailer_ = Take(8);
  if (trailer_[0] != '<' || trailer_[7] != '>' || std::memcmp(trailer_.data() + 1, tag_, 4) != 0) {
    return std::unexpected(FrameError{.OutOfStep = fmt::format("{} frame trailer was {}", name, Hex(trailer_, 32))});
  }
  return FrameView{.Tag = name, .Flag = flag, .Payload = body};
}

std::expected<void, ReadError> FrameReader::checkSum(std::uint16_t expected) const {
  const std::uint16_t got = le16(trailer_, 5);
  if (expected == got) return {};
  return std::unexpected(FrameError{.Tag = std::string(tag_, 4), .Expected = expected, .Got = got});
}

std::expected<FrameView, ReadError> FrameReader::NextView(Duration limit, const StopCheck& stop) {
  auto view = cut(limit, stop);
  if (!view) return view;
  if (auto ok = checkSum(Checksum(view->Payload)); !ok) return std::unexpected(std::move(ok).error());
  return view;
}

std::expected<Frame, ReadError> FrameReader::Next(Duration limit, const StopCheck& stop) {
  auto view = cut(limit, stop);
  if (!view) return std::unexpected(std::move(view).error());
  // Zeroing the new payload and then copying and adding it up in one pass
  // is quicker than a plain copy followed by a second pass for the sum.
  Frame frame{.Tag = std::string(view->Tag), .Flag = view->Flag, .Payload = Bytes(view->Payload.size())};
  const std::uint16_t sum = byteSum<true>(frame.Payload.data(), view->Payload.data(), view->Payload.size());
  if (auto ok = checkSum(sum); !ok) return std::unexpected(std::move(ok).error());
  return frame;
}

const Bytes& helloMessage() {
  static const Bytes hello = [] {
    const std::uint8_t payload[] = {0, 0, 0, 0, 6, 8, 0, 0};
    return EncodeFrame("STCP", payload, 0);
  }();
  return hello;
}

Bytes commandMessage(const ReadRequest& request) {
  std::uint8_t payload[64] = {};
  putLe16(payload + 8, request.Opcode());
  putLe16(payload + 10, request.path.empty() ? 2 : 4);
  payload[24] = 1;
  std::size_t n = std::min(request.path.size(), maxReadPath);
  std::memcpy(payload + 32, request.path.data(), n);
  return EncodeFrame("STNC", payload, 0);
}

Bytes ackMessage(std::uint32_t offset) {
  std::uint8_t payload[4];
  putLe32(payload, offset);
  return EncodeFrame("STCP", payload, 0);
}

}  // namespace vero

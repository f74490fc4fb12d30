// Byte buffers as the device link and the bridge pass them around.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vero {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view borrows the characters, so the text behind s must outlive it.
inline ByteView asBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Copies by length, so zero bytes inside are kept.
inline std::string asText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Little-endian integers of the logger's wire.
inline std::uint32_t le32(ByteView b, std::size_t at) {
  // Nothing checks the range: b must hold four bytes from at. Widening before the shift keeps a
  // high top byte out of the sign bit of int. Bytes 78 56 34 12 give 0x12345678.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

inline std::uint16_t le16(ByteView b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

inline void putLe32(std::uint8_t* out, std::uint32_t v) {
  // Lowest byte first, the inverse of le32; out needs room for four bytes.
  out[0] = std::uint8_t(v);
  out[1] = std::uint8_t(v >> 8);
  out[2] = std::uint8_t(v >> 16);
  out[3] = std::uint8_t(v >> 24);
}

inline void putLe16(std::uint8_t* out, std::uint16_t v) {
  out[0] = std::uint8_t(v);
  out[1] = std::uint8_t(v >> 8);
}

}  // namespace vero

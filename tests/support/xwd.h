// Reading a screenshot in the X Window Dump format (what `xwd -root` writes)
// into RGB pixels, for tests that look at what an X server shows. Handles the
// true-colour ZPixmap dumps of 24- and 32-bit screens.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace testsupport {

// Turns the bytes of a dump into rows of RGB triples. parseXwd reads the header, refuses formats
// it doesn't handle, finds the pixels behind the colour table and splits each one by the channel
// masks; at() then indexes the result row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::array<std::uint8_t, 3>> rgb;  // rows top to bottom

  const std::array<std::uint8_t, 3>& at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

inline std::optional<Screenshot> parseXwd(std::string_view data) {
  // Header fields are read big-endian, whatever byteOrder says about the pixels.
  auto card32 = [&](std::size_t at) -> std::uint32_t {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  if (data.size() < 100) return std::nullopt;
  std::uint32_t headerSize = card32(0), format = card32(8), width = card32(16), height = card32(20);
  std::uint32_t byteOrder = card32(28), bitsPerPixel = card32(44), bytesPerLine = card32(48);
  std::uint32_t masks[3] = {card32(56), card32(60), card32(64)};
  std::uint32_t colours = card32(76);
  if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0) return std::nullopt;
  // Each colour table entry takes 12 bytes: a 108-byte header with 256 colours puts the pixels at
  // 3180.
  std::size_t start = headerSize + static_cast<std::size_t>(colours) * 12;
  if (data.size() < start + static_cast<std::size_t>(bytesPerLine) * height) return std::nullopt;
  Screenshot shot{static_cast<int>(width), static_cast<int>(height), {}};
  shot.rgb.reserve(static_cast<std::size_t>(width) * height);
  std::size_t bytes = bitsPerPixel / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows advance by bytesPerLine because they may be padded.
      std::size_t at = start + static_cast<std::size_t>(y) * bytesPerLine + x * bytes;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
        // With byteOrder 0, bytes 10 20 30 00 become 0x00302010, otherwise 0x10203000.
        v |= byteOrder == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
      }
      std::array<std::uint8_t, 3> px{};
      // A zero mask is skipped, as its shift by 32 would be undefined.
      for (int c = 0; c < 3; ++c)
        if (masks[c]) px[c] = static_cast<std::uint8_t>((v & masks[c]) >> std::countr_zero(masks[c]));
      shot.rgb.push_back(px);
    }
  }
  return shot;
}

}  // namespace testsupport

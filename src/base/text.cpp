// ASCII case folding, trimming, joining and UTF-8 code-point counting.
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace vero {

// The helpers work on bytes and keep no state; the string versions of case folding run the
// one-character versions over a copy. Trim returns a view into its argument, so the caller's text
// must outlive the result. CountCodePoints walks a text by asking Utf8SequenceLength for the size
// of each step.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  // Text made up only of chars, or empty, ends here; the subtraction below needs a character that
  // stays.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string Join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto c = std::uint8_t(text[0]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The range the second byte must fall in; it is narrower than a plain
  // continuation byte where that keeps out overlongs, surrogates and code
  // points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to 0, as does a stray
  // continuation byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would be the surrogate U+D800; its second byte A0 is above 9F, so the answer is 0.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  auto second = std::uint8_t(text[1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    auto b = std::uint8_t(text[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    // The minimum of 1 keeps the loop moving over bad bytes: 61 FF C3 A9 takes steps of 1, 1 and 2
    // and counts 3.
    text.remove_prefix(std::max<std::size_t>(1, Utf8SequenceLength(text)));
    ++n;
  }
  return n;
}

}  // namespace vero

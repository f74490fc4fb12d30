// Small text helpers shared by every subsystem: ASCII case folding, trimming,
// joining and counting the code points of UTF-8 text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vero {

// ASCII letters folded; every other byte, UTF-8 included, is left as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// White space in the C locale: space, tab, line feed, vertical tab, form
// feed, carriage return.
inline constexpr std::string_view asciiSpace = " \t\n\v\f\r";

// text without the leading and trailing characters found in chars.
std::string_view Trim(std::string_view text, std::string_view chars = asciiSpace);

// The parts with separator between each two.
std::string Join(std::span<const std::string> parts, std::string_view separator);

// The byte length of the valid UTF-8 sequence at the start of text, or 0 when
// the bytes there do not begin one: no overlong forms, no surrogates, nothing
// above U+10FFFF, nothing cut short.
std::size_t Utf8SequenceLength(std::string_view text);

// The code points of UTF-8 text. Every byte that begins no valid sequence
// counts as one, as each shows as a replacement character of its own.
std::size_t CountCodePoints(std::string_view text);

}  // namespace vero

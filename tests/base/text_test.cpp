// The shared text helpers: ASCII folding leaves UTF-8 alone, trimming and
// joining at their edges, and code-point counting of valid and invalid UTF-8.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // The bytes next to the letter ranges ('@', '[', '`', '{') and UTF-8 bytes
  // whose low bits look like letters must come through as they are.
  const std::string mixed = "@AZ[`az{ \xC3\x89\xC3\xA9 \xC4\xB0 0-9_.XRZ";
  EXPECT_EQ(vero::AsciiLower(mixed), "@az[`az{ \xC3\x89\xC3\xA9 \xC4\xB0 0-9_.xrz");
  EXPECT_EQ(vero::AsciiUpper(mixed), "@AZ[`AZ{ \xC3\x89\xC3\xA9 \xC4\xB0 0-9_.XRZ");
}

TEST(AsciiCase, EqualsIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"a_0012.XRZ", "A_0012.xrz", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: ASCII folding only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vero::EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Trim, DropsOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string_view text, chars, want;
  };
  const Case cases[] = {
      {" \t\r\n a b \v\f", vero::asciiSpace, "a b"},
      {"", vero::asciiSpace, ""},
      {" \t ", vero::asciiSpace, ""},
      {"x", vero::asciiSpace, "x"},
      {" \t x\r", " \t", "x\r"},
      {std::string_view(" \0a\0 ", 5), std::string_view(" \0", 2), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(vero::Trim(c.text, c.chars), c.want) << c.text;
}

TEST(Join, PutsTheSeparatorBetweenParts) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(vero::Join(Parts{}, ", "), "");
  EXPECT_EQ(vero::Join(Parts{"one"}, ", "), "one");
  EXPECT_EQ(vero::Join(Parts{"one", "", "three"}, ", "), "one, , three");
}

TEST(CountCodePoints, CountsEachInvalidByteAsOne) {
  struct Case {
    std::string_view text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},  // été
      {"\xE2\x80\xA6", 1},       // …
      {"\xF0\x9F\x8F\x81", 1},   // 🏁
      {"\xFF\xFE", 2},           // bytes that never start a sequence
      {"\x80x", 2},              // a stray continuation byte
      {"\xE2\x80", 2},           // a sequence cut short
      {"\xE2\x80x", 3},
      {"\xC0\xAF", 2},          // overlong "/"
      {"\xE0\x80\xAF", 3},      // overlong, three bytes
      {"\xED\xA0\x80", 3},      // a surrogate
      {"\xF4\x90\x80\x80", 4},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", 1},  // U+10FFFF itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vero::CountCodePoints(c.text), c.count) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8SequenceLength, IsZeroWhereNoValidSequenceBegins) {
  EXPECT_EQ(vero::Utf8SequenceLength(""), 0u);
  EXPECT_EQ(vero::Utf8SequenceLength("a\xC3"), 1u);
  EXPECT_EQ(vero::Utf8SequenceLength("\xC3\xA9x"), 2u);
  EXPECT_EQ(vero::Utf8SequenceLength("\xC3"), 0u);
  EXPECT_EQ(vero::Utf8SequenceLength("\xC1\xBF"), 0u);
}

}  // namespace

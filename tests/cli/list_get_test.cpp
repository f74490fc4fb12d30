// The parts of list and get that need no logger: padding, dashes, the sort
// order, the table lines, the progress line and home-folder expansion.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/report.h"
#include "cli/session_table.h"

namespace cli {
namespace {

using vero::SessionInfo;

TEST(Pad, CountsCodePointsAndAlwaysLeavesOneSpace) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"", 3, "   "},
      {"ab", 4, "ab  "},
      {"abcd", 4, "abcd "},
      {"abcdef", 4, "abcdef "},
      {"h\u00e9", 4, "h\u00e9  "},  // two bytes, one code point
      {"\u20ac\u20ac\u20ac", 4, "\u20ac\u20ac\u20ac "},
      {"\U0001F3C1", 2, "\U0001F3C1 "},  // four bytes, one code point
      {"\xff\xfe", 3, "\xff\xfe "},      // each stray byte shows as one character
  };
  for (const auto& c : cases) EXPECT_EQ(pad(c.text, c.width), c.want) << c.text;
}

TEST(OrDash, MissingValuesBecomeADash) {
  EXPECT_EQ(orDash(std::optional<std::string>{}), "-");
  EXPECT_EQ(orDash(std::optional<std::string>{"17/05/2025"}), "17/05/2025");
  EXPECT_EQ(orDash(std::optional<std::int64_t>{}), "-");
  // Zero is a real value, so the dash must depend on whether the optional is filled and not on the
  // number in it.
  EXPECT_EQ(orDash(std::optional<std::int64_t>{0}), "0");
  EXPECT_EQ(orDash(std::optional<std::int64_t>{-3}), "-3");
}

// Only the name and date are filled in; a session built this way leaves its other columns to print
// as dashes.
SessionInfo named(std::string name, std::optional<std::string> date = {}) {
  SessionInfo s;
  s.Name = std::move(name);
  s.Date = std::move(date);
  return s;
}

// The keys here are 12, 3, -1, 3, 2, -1 in input order. Sorted they run -1, -1, 2, 3, 3, 12, and
// equal keys must keep their input order, so x stays before y and the sort has to be stable.
TEST(BySequence, SortsOldestFirstAndKeepsTheLoggersOrderForTies) {
  // abc.xrz and notes.drk have no digits (-1); x_0003/y_0003 tie on 3.
  std::vector<SessionInfo> in = {named("a_0012.xrz"),           named("x_0003.xrz", "first"), named("abc.xrz"),
                                 named("y_0003.xrz", "second"), named("b_0002.xrk"),          named("notes.drk")};
  // The copy lets the end of the test show that the sorted list is a new one and the caller's list
  // keeps its order.
  auto before = in;
  auto out = vero::BySequence(in);
  std::vector<std::string> names;
  for (const auto& s : out) names.push_back(s.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"abc.xrz", "notes.drk", "b_0002.xrk", "x_0003.xrz", "y_0003.xrz", "a_0012.xrz"}));
  EXPECT_EQ(in, before);
  EXPECT_TRUE(vero::BySequence({}).empty());
}

// Each cell is padded to its column: 14 for the name, then 12, 10, 6 and 11, with the size last
// and unpadded. The size is rounded: 123456 / 1024 is 120.56, shown as 121 KB.
TEST(SessionLine, ColumnsLineUpUnderTheHeader) {
  SessionInfo full = named("a_0012.xrz", "17/05/2025");
  full.Time = "10:32:01";
  full.Laps = 14;
  full.BestLap = "00:48.123";
  full.Bytes = 123456;
  std::string line = sessionLine(full);
  EXPECT_EQ(line, "a_0012.xrz    17/05/2025  10:32:01  14    00:48.123  121 KB");
  for (std::string_view heading : {"Date", "Time", "Laps", "Best", "Size"}) {
    SCOPED_TRACE(heading);
    // The heading's offset must be where a value starts in the row: a character there and a space
    // before it. The check against npos comes first because the offset is then used as an index.
    std::size_t at = tableHeader.find(heading);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_NE(line[at], ' ');
    EXPECT_EQ(line[at - 1], ' ');
  }
  EXPECT_EQ(sessionLine(named("a_0013.xrz")), "a_0013.xrz    -           -         -     -          -");
}

// The name column is 14 wide. A 13-character name puts the date at index 14, a 14-character one at
// 15 and a 20-character one at 21; names are never cut.
TEST(SessionLine, LongNamesShiftTheLaterColumns) {
  SessionInfo s13 = named("abcdefghi.xrz", "d");  // 13 characters: still aligned
  SessionInfo s14 = named("abcdefghij.xrz", "d");
  SessionInfo s20 = named("abcdefghijklmnop.xrz", "d");
  EXPECT_EQ(sessionLine(s13).substr(0, 15), "abcdefghi.xrz d");
  EXPECT_EQ(sessionLine(s14).substr(0, 16), "abcdefghij.xrz d");
  EXPECT_EQ(sessionLine(s20).substr(0, 22), "abcdefghijklmnop.xrz d");
}

TEST(ProgressLine, WritesOnlyWhenTheWholePercentChanges) {
  ProgressLine p("a_0012.xrz", true);
  // The first call writes even at 0%, so the starting state must differ from a percentage of 0.
  EXPECT_EQ(p.Update(0, 1000), "\ra_0012.xrz: 0% of 1000 B   ");
  // Percentages are cut down to whole numbers: 9 of 1000 is still 0, 10 gives 1 and 19 is still 1.
  EXPECT_EQ(p.Update(9, 1000), std::nullopt);
  EXPECT_EQ(p.Update(10, 1000), "\ra_0012.xrz: 1% of 1000 B   ");
  EXPECT_EQ(p.Update(19, 1000), std::nullopt);
  EXPECT_EQ(p.Update(1000, 1000), "\ra_0012.xrz: 100% of 1000 B   ");
  // A big file near the wire's limit neither overflows nor loses the figure.
  ProgressLine big("b.xrz", true);
  // The done count times 100 is about 429 billion, which needs 64 bits. The result is cut to 99,
  // not rounded to 100, while the size rounds up to 4096.0 MB.
  EXPECT_EQ(big.Update(0xFFFFFFFELL, 0xFFFFFFFFLL), "\rb.xrz: 99% of 4096.0 MB   ");
}

TEST(ProgressLine, SilentWhenOffOrTheTotalIsUnknown) {
  ProgressLine off("a.xrz", false);
  EXPECT_EQ(off.Update(5, 10), std::nullopt);
  ProgressLine zero("a.xrz", true);
  // A total of zero or below gives no percentage, and it must be caught before the division.
  EXPECT_EQ(zero.Update(0, 0), std::nullopt);
  EXPECT_EQ(zero.Update(5, -1), std::nullopt);
}

TEST(IsTerminal, CharacterDevicesOnly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe end is a valid descriptor but no character device; -1 is no descriptor at all.
  EXPECT_FALSE(isTerminal(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(isTerminal(-1));
}

// Runs with HOME and the working folder set for the test, restoring both.
class ExpandHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the later setenv may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    savedCwd_ = std::filesystem::current_path();
    std::filesystem::current_path("/tmp");
    ::setenv("HOME", "/home/rider", 1);
  }
  void TearDown() override {
    std::filesystem::current_path(savedCwd_);
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty optional means HOME was not set, which teardown must tell apart from HOME set to an
  // empty string.
  std::optional<std::string> savedHome_;
  std::filesystem::path savedCwd_;
};

// The result is absolute, with dot parts resolved and the trailing slash dropped. Relative input
// is joined to the working folder, which the fixture sets to /tmp. The tilde expands alone or
// before a slash or backslash, and the backslash stays in the path.
TEST_F(ExpandHome, TildeFormsAndRelativePaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", "/home/rider"},
      {"~/", "/home/rider"},
      {"~/MyChron", "/home/rider/MyChron"},
      {"~/a/../b/./c/", "/home/rider/b/c"},
      {"~\\sessions", "/home/rider/\\sessions"},
      {"~rider/x", "/tmp/~rider/x"},  // another user's form is not expanded
      {"~x", "/tmp/~x"},
      {"out", "/tmp/out"},
      {"./out/../kept", "/tmp/kept"},
      {"/var/data/", "/var/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandHome(c.in), c.want) << c.in;
}

TEST_F(ExpandHome, WithoutAHomeTheTildeStays) {
  ::unsetenv("HOME");
  // With HOME unset or empty the tilde is an ordinary folder name, resolved against /tmp like
  // other relative input.
  EXPECT_EQ(expandHome("~/MyChron"), "/tmp/~/MyChron");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(expandHome("~"), "/tmp/~");
}

}  // namespace
}  // namespace cli

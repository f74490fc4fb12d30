// Session list: the CSV forms the logger writes, the rows that must be
// skipped, the file-name rule, the sequence number and the JSON form.
#include "link/sessions.h"

#include <gtest/gtest.h>

#include "base/log.h"

using namespace std::string_literals;

namespace vero {

// Stands outside the unnamed namespace because GoogleTest looks for it in the namespace of
// SessionInfo. Failed comparisons then show the JSON form.
void PrintTo(const SessionInfo& s, std::ostream* os) { *os << toJSON(s).dump(); }

namespace {

// The text goes in as a view with its length, so NUL bytes in a case reach the parser.
ParsedList parse(std::string_view text) { return parseSessionList(asBytes(text)); }

SessionInfo named(std::string name) { return SessionInfo{.Name = std::move(name)}; }

// The expected result for several forms of the same row: with a header, without one, and with an
// upper-case header.
const SessionInfo a0012{.Bytes = 123456, .Date = "17/05/2025", .Laps = 14, .Name = "a_0012.xrz", .Time = "10:32:01"};

// The longest stem a session file name may have. The round brackets matter: in braces, 64 and 'x'
// would be taken as a string of two characters.
const std::string name64(64, 'x');

struct ListCase {
  const char* what;
  std::string text;
  std::vector<SessionInfo> sessions;
  // None means that the first row was not taken for a header. Otherwise these are its fields,
  // trimmed but with their upper and lower case kept.
  std::optional<std::vector<std::string>> header;
  // Counts the rows below the header, skipped ones included, but not blank or NUL-only lines. In
  // each case it equals the sessions plus the skipped rows.
  std::int64_t rows;
  std::int64_t skipped;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class ParseList : public testing::TestWithParam<ListCase> {};

TEST_P(ParseList, GivesSessionsHeaderAndCounts) {
  const auto& c = GetParam();
  auto got = parse(c.text);
  EXPECT_EQ(got.sessions, c.sessions);
  EXPECT_EQ(got.header, c.header);
  EXPECT_EQ(got.rows, c.rows);
  EXPECT_EQ(got.skipped, c.skipped);
}

// A first row is a header only if its first field is "name"; "size,name,date" is counted as a
// skipped row and the fixed column order applies. Numbers must be readable as a whole: "12k" and
// "1.5" leave their fields absent, while "+2" gives 2 and a quoted 7 between tabs gives 7. With
// "size" given twice, the first column counts even when empty, so the 5 in the second is ignored.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseList,
    testing::Values(
        ListCase{"header",
                 "name,size,date,hour,nlap\na_0012.xrz,123456,17/05/2025,10:32:01,14\n",
                 {a0012},
                 std::vector<std::string>{"name", "size", "date", "hour", "nlap"},
                 1,
                 0},
        ListCase{"no_header_5S_order", "a_0012.xrz,123456,17/05/2025,10:32:01,14", {a0012}, std::nullopt, 1, 0},
        ListCase{"upper_case_header_with_spaces",
                 "  NAME , Size,DATE,hour,NLAP\r\na_0012.xrz,123456,17/05/2025,10:32:01,14",
                 {a0012},
                 std::vector<std::string>{"NAME", "Size", "DATE", "hour", "NLAP"},
                 1,
                 0},
        ListCase{"header_not_beginning_with_name",
                 "size,name,date\nb_0001.xrz,77,d\n",
                 {SessionInfo{.Bytes = 77, .Date = "d", .Name = "b_0001.xrz"}},
                 std::nullopt,
                 2,
                 1},
        ListCase{"all_5S_columns",
                 "a.xrz,1,d,h,9,4,1:02.345,Vale,Lonato,OK,Club,x,y,z,extra",
                 {SessionInfo{.BestLap = "1:02.345",
                              .BestLapNumber = 4,
                              .Bytes = 1,
                              .Championship = "Club",
                              .Date = "d",
                              .Driver = "Vale",
                              .Laps = 9,
                              .Name = "a.xrz",
                              .Time = "h",
                              .Track = "Lonato",
                              .Vehicle = "OK"}},
                 std::nullopt,
                 1,
                 0},
        ListCase{"odd_rows_skipped_NUL_line_dropped",
                 "name,size\nsession.txt,1\n,2\n" + std::string(5, '\0') + "\n\t \n a.xrz ,3\n",
                 {SessionInfo{.Bytes = 3, .Name = "a.xrz"}},
                 std::vector<std::string>{"name", "size"},
                 3,
                 2},
        ListCase{"64_letters_accepted_65_skipped_upper_case_ok",
                 name64 + ".xrz\n" + name64 + "y.xrz\nA_0001.XRZ\n",
                 {named(name64 + ".xrz"), named("A_0001.XRZ")},
                 std::nullopt,
                 3,
                 1},
        ListCase{
            "unreadable_numbers_leave_fields_absent",
            "a.xrz,12k,,,1.5,+2\nb.xrz, -3 ,,,\"\t7\t\"",
            {SessionInfo{.BestLapNumber = 2, .Name = "a.xrz"}, SessionInfo{.Bytes = -3, .Laps = 7, .Name = "b.xrz"}},
            std::nullopt,
            2,
            0},
        ListCase{"quoted_comma_stays_in_field",
                 "name,pilota,track_name\n\"a.xrz\",\"Rossi, \"\"V\"\"\",\"A,B\"",
                 {SessionInfo{.Driver = "Rossi, V", .Name = "a.xrz", .Track = "A,B"}},
                 std::vector<std::string>{"name", "pilota", "track_name"},
                 1,
                 0},
        ListCase{"first_of_duplicate_columns_wins_short_rows_ok",
                 "name,size,size,pilota\na.xrz,,5\nb.xrz,6",
                 {named("a.xrz"), SessionInfo{.Bytes = 6, .Name = "b.xrz"}},
                 std::vector<std::string>{"name", "size", "size", "pilota"},
                 2,
                 0},
        ListCase{"unicode_lower_casing_of_columns",
                 "name,PİLOTA,TRAC\u212A_NAME\na.xrz,Vale,Lonato",
                 {SessionInfo{.Driver = "Vale", .Name = "a.xrz", .Track = "Lonato"}},
                 std::vector<std::string>{"name", "PİLOTA", "TRAC\u212A_NAME"},
                 1,
                 0},
        ListCase{"invalid_utf8_runs_replaced",
                 "a.xrz,,,,,,,Jos\xC3\x28\xFF\xFE\xFD!",
                 {SessionInfo{.Driver = "Jos\uFFFD(\uFFFD!", .Name = "a.xrz"}},
                 std::nullopt,
                 1,
                 0},
        ListCase{"header_only", "name,size\r\n\r\n", {}, std::vector<std::string>{"name", "size"}, 0, 0},
        ListCase{"empty", "", {}, std::nullopt, 0, 0},
        ListCase{"blank_and_NUL_lines_only", " \r\n\t\n\0\0\r"s, {}, std::nullopt, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

// The same four lines are joined with LF, CRLF and a lone CR. The one called "bad" is skipped but
// still counted, which gives three rows and two sessions.
TEST(ParseList, LineEndsAllGiveTheSameResult) {
  const std::string rows[] = {"name,size", "a.xrz,1", "bad", "b.xrk,2"};
  std::vector<ParsedList> results;
  for (std::string end : {"\n", "\r\n", "\r"}) {
    std::string text;
    for (const auto& r : rows) text += r + end;
    results.push_back(parse(text));
  }
  // Stops the test if the first result is wrong, since the loop below measures the others against
  // it.
  ASSERT_EQ(results[0].sessions.size(), 2u);
  EXPECT_EQ(results[0].skipped, 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.sessions, results[0].sessions);
    EXPECT_EQ(r.rows, 3);
  }
  // A CR before LF is one line end, not two: no extra blank row to count.
  EXPECT_EQ(parse("name\r\r\na.xrz\r\n").rows, 1);
}

TEST(ParseList, SkippedRowIsLoggedAtDebugLevelWithItsFirst40Bytes) {
  // The row has 48 bytes, so the log must cut it: the first 40 end in "one.t".
  std::string row = "not-a-session-file-name-but-a-long-one.txt,1,2,3";
  Verbose = true;
  testing::internal::CaptureStderr();
  auto got = parse("a.xrz\n" + row + "\n");
  std::string logged = testing::internal::GetCapturedStderr();
  // Verbose is shared by the whole program, so it is set back before any later test runs, and the
  // second half of this test needs it off.
  Verbose = false;
  EXPECT_EQ(got.skipped, 1);
  // The line end directly after the 40 bytes is part of the search, so a longer excerpt would not
  // match.
  EXPECT_NE(logged.find("[list] skipped a row that does not name a session file: " + row.substr(0, 40) + "\n"),
            std::string::npos)
      << logged;

  testing::internal::CaptureStderr();
  parse(row);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A quote only switches quoting on and off and is never kept, so a doubled one vanishes: a""b
// gives ab. A quote left open runs to the end of the line. Trimming takes spaces and NULs but
// leaves tabs, and an empty line still gives one empty field.
TEST(CsvFields, SplitsQuotesAndTrims) {
  struct {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"a\"\"b", {"ab"}},
      {"\"open, never closed", {"open, never closed"}},
      {std::string(" a \0", 4) + ", \tb\t ,c", {"a", "\tb\t", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(csvFields(c.line), c.fields) << c.line;
}

// The stem is 1 to 64 ASCII letters, digits, underscores or hyphens, followed by one of the
// extensions in any case. The whole name must match: a slash, a line end or a NUL anywhere refuses
// it. The Kelvin sign is refused too, although it lower-cases to a plain k.
TEST(IsSessionFileName, MatchesExactlyThePattern) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a_0012.xrz", true},
      {"A-b_9.XrK", true},
      {"x.drk", true},
      {"x.DRK", true},
      {name64 + ".xrz", true},
      {name64 + "x.xrz", false},
      {".xrz", false},
      {"a.xrz.xrz", false},
      {"a.xrzz", false},
      {"a.xr", false},
      {"a", false},
      {"a.txt", false},
      {"a b.xrz", false},
      {"../a.xrz", false},
      {"a/b.xrz", false},
      {"a.xrz\n", false},
      {"\u212A.xrz", false},
      {"é.xrz", false},
      {std::string("a\0.xrz", 6), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSessionFileName(c.name), c.ok) << c.name;
}

// All digits before the first full stop are joined into one number, whatever stands between them:
// "1_2_3" gives 123, and "a1.2" gives 1. No digits, or a number too large for 64 bits, gives -1.
// The last case is the largest value that still fits.
TEST(Sequence, ReadsDigitsBeforeTheFirstFullStop) {
  struct {
    std::string name;
    std::int64_t seq;
  } cases[] = {
      {"a_0012.xrz", 12}, {"1_2_3.xrz", 123},
      {"abc.xrz", -1},    {"a7b8", 78},
      {"a1.2.xrz", 1},    {"99999999999999999999.xrz", -1},
      {".xrz", -1},       {"9223372036854775807.x", 9223372036854775807},
  };
  for (const auto& c : cases) EXPECT_EQ(Sequence(named(c.name)), c.seq) << c.name;
}

// The text is compared exactly, so both the order of the keys and the absence of unset fields are
// fixed here. An unset field has no key at all, not a null.
TEST(SessionJSON, KeysInFieldOrderAbsentFieldsLeftOut) {
  EXPECT_EQ(toJSON(a0012).dump(),
            R"({"bytes":123456,"date":"17/05/2025","laps":14,"name":"a_0012.xrz","time":"10:32:01"})");
  EXPECT_EQ(toJSON(named("b.xrk")).dump(), R"({"name":"b.xrk"})");
  SessionInfo full{.BestLap = "1",
                   .BestLapNumber = 2,
                   .Bytes = 3,
                   .Championship = "4",
                   .Date = "5",
                   .Driver = "6",
                   .Laps = 7,
                   .Name = "8",
                   .Time = "9",
                   .Track = "10",
                   .Vehicle = "11"};
  EXPECT_EQ(toJSON(full).dump(),
            R"({"bestLap":"1","bestLapNumber":2,"bytes":3,"championship":"4","date":"5","driver":"6",)"
            R"("laps":7,"name":"8","time":"9","track":"10","vehicle":"11"})");
}

// Invalid bytes standing next to each other become one U+FFFD, and any valid character between
// them starts a new run: 80 61 80 gives two marks around the a. Overlong forms, surrogates and
// values above the Unicode range count as invalid though their bytes look like a sequence. Valid
// text passes unchanged.
TEST(ToValidUTF8, ReplacesEachRunOfInvalidBytesOnce) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF\xFE"
       "b",
       "a\uFFFD"
       "b"},
      {"end\xE2\x82", "end\uFFFD"},    // cut short
      {"\xC0\xAF", "\uFFFD"},          // overlong
      {"\xED\xA0\x80x", "\uFFFDx"},    // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80\xC3\xA9"},
      {"\uFFFD\xFF", "\uFFFD\uFFFD"},  // a real U+FFFD is kept apart
      {"\x80"
       "a\x80",
       "\uFFFD"
       "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUTF8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vero

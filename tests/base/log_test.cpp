// The log: entry format and time stamps, warnings, verbose-only debug
// entries, the log file's size rule, the writer adapter, and the two
// formatting helpers.
// ctest-labels: threads
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "support/log_lines.h"
#include "support/process.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Reads in binary so sizes and offsets match the bytes on disk. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks that text is exactly these entries, each "HH:MM:SS.mmm " followed
// by the entry and a line feed.
void expectEntries(const std::string& text, const std::vector<std::string>& entries) {
  // at is the offset where the next entry must begin. The 13 is the twelve-character stamp plus
  // its space, so "[serve] listening" (17 characters) moves at from 0 to 13 + 17 + 1 = 31.
  std::size_t at = 0;
  for (const auto& entry : entries) {
    // Stops before the substr calls below, which throw when at lies past the end of text. The
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_LE(at + 13, text.size()) << "missing " << entry;
    EXPECT_TRUE(testsupport::startsWithStamp(std::string_view(text).substr(at))) << text.substr(at);
    EXPECT_EQ(text.substr(at + 13, entry.size() + 1), entry + "\n");
    at += 13 + entry.size() + 1;
  }
  // Catches extra output after the last expected entry, such as a debug entry that should have
  // been hidden.
  EXPECT_EQ(at, text.size()) << text;
}

// A local wall-clock time today, plus a fraction of a second.
std::chrono::system_clock::time_point localTime(int h, int m, int s, std::chrono::microseconds frac) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Lets mktime work out whether summer time applies at the requested hour. The flag copied from
  // now could be wrong on a changeover day and shift the result by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

// Verbose is shared by the whole process, so the old value is put back even when a failed ASSERT
// leaves the test early.
struct VerboseGuard {
  bool saved = vero::Verbose;
  ~VerboseGuard() { vero::Verbose = saved; }
};

}  // namespace

TEST(LogTimestamp, MillisecondsAreCutNotRounded) {
  using std::chrono::microseconds;
  EXPECT_EQ(vero::logTimestamp(localTime(14, 3, 9, microseconds(507'800))), "14:03:09.507");
  EXPECT_EQ(vero::logTimestamp(localTime(9, 5, 7, microseconds(42'000))), "09:05:07.042");
  EXPECT_EQ(vero::logTimestamp(localTime(23, 59, 59, microseconds(999'999))), "23:59:59.999");
  EXPECT_EQ(vero::logTimestamp(localTime(0, 0, 0, microseconds(0))), "00:00:00.000");
}

// The hidden debug entry must leave no trace at all, since the expected entries follow each other
// without a gap. A line feed inside a message is kept and the second line gets no stamp of its
// own.
TEST(Log, EntriesOfEachKind) {
  VerboseGuard guard;
  vero::Verbose = false;
  CaptureStderr();
  vero::Infof("serve", "listening");
  vero::Warnf("app", "port {} is taken", 47815);
  vero::Debugf("device", "hidden {}", 1);
  vero::Infof("device", "two\nlines");
  vero::Verbose = true;
  vero::Debugf("device", "frame {}", "shown");
  expectEntries(GetCapturedStderr(), {"[serve] listening", "[app] WARNING: port 47815 is taken", "[device] two\nlines",
                                      "[device] frame shown"});
}

TEST(Log, AnEntryBlanksTheStatusLineAndDrawsItAgain) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "status.log";
  ASSERT_TRUE(vero::LogToFile(path, 1 << 20));
  const std::string progress = "\ra_0001.xrz: 5% of 1.2 MB   ";  // 27 characters after the CR
  CaptureStderr();
  vero::ShowStatusLine(progress);
  vero::Infof("device", "retrying");
  vero::ShowStatusLine("\ra_0001.xrz: 6% of 1.2 MB   ");
  vero::EndStatusLine();
  vero::Infof("get", "after");
  std::string err = GetCapturedStderr();

  // What wipes the status line: back to column 0, 27 spaces over the 27 visible characters, then
  // back again so the entry starts at the left edge.
  const std::string blank = "\r" + std::string(27, ' ') + "\r";
  ASSERT_TRUE(err.starts_with(progress + blank)) << err;
  std::string rest = err.substr(progress.size() + blank.size());
  // The entry has no inner line feed, so the first one ends it. If none is found, npos + 1 wraps
  // to 0 and expectEntries reports the entry as missing.
  auto entryEnd = rest.find('\n') + 1;
  expectEntries(rest.substr(0, entryEnd), {"[device] retrying"});
  rest = rest.substr(entryEnd);
  // After the entry the old progress text is drawn again, the 6% text follows it directly with no
  // blanking between, and EndStatusLine adds the line feed.
  const std::string redrawnThenEnded = progress + "\ra_0001.xrz: 6% of 1.2 MB   \n";
  ASSERT_TRUE(rest.starts_with(redrawnThenEnded)) << rest;
  // Once ended, entries are written plainly again.
  expectEntries(rest.substr(redrawnThenEnded.size()), {"[get] after"});
  // The log file holds the entries only.
  expectEntries(readAll(path), {"[device] retrying", "[get] after"});
}

// Only line ends at the very end are dropped; those inside stay. The returned length still counts
// the dropped bytes, so "ready\r\n" gives 7, and input made only of line ends still logs an entry
// with an empty message.
TEST(LogWriter, TrimsLineEndsAndReturnsTheInputLength) {
  struct Case {
    std::string input;
    std::string logged;
  } cases[] = {
      {"ready\r\n", "[tray] ready\n"}, {"a\nb\n", "[tray] a\nb\n"},       {"x\n\r\n\r", "[tray] x\n"},
      {"\r\n", "[tray] \n"},           {"in\rside", "[tray] in\rside\n"},
  };
  vero::LogWriter writer{.Area = "tray"};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    CaptureStderr();
    EXPECT_EQ(writer.Write(c.input), c.input.size());
    std::string text = GetCapturedStderr();
    ASSERT_GE(text.size(), 13u);
    EXPECT_EQ(text.substr(13), c.logged);
  }
}

TEST(LogToFile, SizeRuleAndAppend) {
  testsupport::TempDir dir;
  constexpr std::int64_t limit = 2 * 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t existing;  // bytes already in the file; npos for no file
    bool kept;
  } cases[] = {
      {"3 MB is started afresh", 3'000'000, false}, {"one byte over", limit + 1, false},
      {"exactly the limit is kept", limit, true},   {"1 MB is appended to", 1'000'000, true},
      {"no file yet", std::string::npos, false},
  };
  // The mask can only be read by setting it, so the second call puts it back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.Path() / "logs" / "deep" / (std::string(c.name) + ".log");
    std::string before = c.existing == std::string::npos ? "" : std::string(c.existing, 'x');
    if (c.existing != std::string::npos) dir.Write(path.lexically_relative(dir.Path()), before);
    ASSERT_TRUE(vero::LogToFile(path, limit));
    vero::Infof("tray", "started");
    std::string text = readAll(path);
    std::string expectPrefix = c.kept ? before : "";
    // Reading straight after Infof shows that the entry is already in the file when the call
    // returns. The size is checked first so the substr calls below stay in range.
    ASSERT_EQ(text.size(), expectPrefix.size() + 13 + std::string("[tray] started\n").size());
    EXPECT_EQ(text.substr(0, expectPrefix.size()), expectPrefix);
    EXPECT_EQ(text.substr(expectPrefix.size() + 13), "[tray] started\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only files begun anew are checked; an appended file keeps the mode it already had. With a
    // mask of 077 the expected mode is 0600.
    if (!c.kept) {
      EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    }
  }
  // Ends the capture, as googletest allows only one of stderr at a time.
  GetCapturedStderr();
}

TEST(LogToFile, ReportsFoldersAndFilesThatCannotBeMade) {
  testsupport::TempDir dir;
  auto blocker = dir.Write("plain-file", "x");
  EXPECT_FALSE(vero::LogToFile(blocker / "sub" / "tarvel.log", 1024));
  std::filesystem::create_directory(dir.Path() / "a-folder");
  EXPECT_FALSE(vero::LogToFile(dir.Path() / "a-folder", 1024));
  // A FIFO is refused at once, whether something reads it or not (opening it
  // to write would wait for a reader, and then fill it).
  const auto fifo = dir.Path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = vero::LogToFile(fifo, 1024);
  ASSERT_FALSE(refused);
  // O_NONBLOCK lets the read end open although nothing is writing; a plain open would wait here.
  vero::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  refused = vero::LogToFile(fifo, 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "not a regular file");
}

TEST(LogToFile, EntriesFromManyThreadsStayWhole) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "threads.log";
  ASSERT_TRUE(vero::LogToFile(path, 1 << 20));
  const std::string payload(300, 'p');
  CaptureStderr();
  {
    // Leaving this block joins the threads, so all entries are written before the capture and the
    // file are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) vero::Infof("app", "t{} {} {}", t, i, payload);
      });
    }
  }
  std::string err = GetCapturedStderr();
  std::string file = readAll(path);
  EXPECT_EQ(err, file);  // the same entries in the same order in both sinks
  std::istringstream in(file);
  std::set<std::string> seen;
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    ASSERT_TRUE(testsupport::isLogEntry(l, "app")) << l;
    ASSERT_TRUE(l.ends_with(" " + payload)) << l;
    // Skips the stamp (13) and "[app] " (6), then drops the payload and the space before it. A
    // 325-character line leaves 325 - 19 - 300 - 1 = 5 characters, such as "t3 17".
    seen.insert(l.substr(19, l.size() - 19 - payload.size() - 1));
  }
  // The set shows that no thread's entry is lost, the line count that none is written twice.
  EXPECT_EQ(seen.size(), 8u * 200u);
  EXPECT_EQ(lines, 8 * 200);
}

// The limit counts bytes, and the dots appear only when some are left out: five bytes with limit 4
// get them, with limit 5 they do not.
TEST(Hex, Dumps) {
  const vero::Bytes five{1, 2, 3, 4, 5};
  struct Case {
    vero::Bytes bytes;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {five, 4, "01 02 03 04 ..."}, {five, 5, "01 02 03 04 05"},          {five, 48, "01 02 03 04 05"}, {{}, 4, ""},
      {{0xDE, 0xAD}, 24, "de ad"},  {{0x0F, 0xF0, 0x00}, 32, "0f f0 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(vero::Hex(c.bytes, c.limit), c.want);
}

// The unit is chosen before rounding, so 1,048,575 stays in KB and rounds up to "1024 KB", while
// one byte more gives "1.0 MB". MB is the largest unit here, and negative counts are shown in
// bytes.
TEST(HumanBytes, Units) {
  struct Case {
    std::int64_t count;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // 1.5: ties go to the even number
      {2560, "2 KB"},  // 2.5
      {3584, "4 KB"},  // 3.5
      {1'048'575, "1024 KB"},
      {1'048'576, "1.0 MB"},
      {1'572'864, "1.5 MB"},
      {1'153'434, "1.1 MB"},
      {1'310'720, "1.2 MB"},  // 1.25
      {5ll << 30, "5120.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(vero::HumanBytes(c.count), c.want) << c.count;
}

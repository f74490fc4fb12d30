// mkdir -p and whole-file writes: modes, existing folders, and the errors
// when something is in the way; part files removed when a stop signal ends
// the process.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/process.h"

namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(MakeDirs, CreatesEveryMissingParent) {
  testsupport::TempDir dir;
  auto deep = dir.Path() / "a" / "b" / "c";
  ASSERT_TRUE(vero::makeDirs(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(modeOf(dir.Path() / "a"), 0755 & ~currentUmask());
  EXPECT_EQ(modeOf(deep), 0755 & ~currentUmask());
  EXPECT_TRUE(vero::makeDirs(deep));  // existing: no error
  EXPECT_TRUE(vero::makeDirs(dir.Path() / "a" / "b" / "d/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "a" / "b" / "d"));
}

TEST(MakeDirs, AFileInTheWayIsAnError) {
  testsupport::TempDir dir;
  auto file = dir.Write("f", "x");
  auto atFile = vero::makeDirs(file);
  ASSERT_FALSE(atFile);
  EXPECT_EQ(atFile.error().code, ENOTDIR);
  auto below = vero::makeDirs(file / "sub" / "deeper");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().code, ENOTDIR);
  EXPECT_FALSE(below.error().text.empty());
}

TEST(WriteFile, CreatesAndTruncates) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "report.txt";
  ASSERT_TRUE(vero::writeFile(path, "a longer first text"));
  EXPECT_EQ(modeOf(path), 0644 & ~currentUmask());
  ASSERT_TRUE(vero::writeFile(path, std::string("short\0bin", 9)));
  EXPECT_EQ(readAll(path), std::string("short\0bin", 9));
  ASSERT_TRUE(vero::writeFile(path, ""));
  EXPECT_EQ(readAll(path), "");
}

TEST(WriteFile, MissingFolderIsAnError) {
  testsupport::TempDir dir;
  auto r = vero::writeFile(dir.Path() / "missing" / "x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

namespace {

// What a child process leaves of its part file when a signal ends it while
// the file is held (or after it was let go).
TEST(PartFileGuard, AStopSignalRemovesTheHeldPartAndStillEndsTheProcess) {
  struct Case {
    int signal;
    bool held;
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(fmt::format("signal {}, {}", c.signal, c.held ? "held" : "let go"));
    testsupport::TempDir dir;
    const auto part = dir.Write("a_0001.xrz.part", "half a session");
    const auto other = dir.Write("a_0002.xrz.part", "not ours");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      vero::RemovePartsOnStopSignals();
      {
        vero::PartFileGuard guard(part);
        if (c.held) ::raise(c.signal);
      }
      ::raise(c.signal);
      ::_exit(3);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended by its signal, as without the guard";
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(std::filesystem::exists(part), !c.held);
    EXPECT_TRUE(std::filesystem::exists(other));
  }
}

}  // namespace

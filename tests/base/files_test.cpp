// mkdir -p and whole-file writes: modes, existing folders, and the errors
// when something is in the way.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

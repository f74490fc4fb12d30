// Session folder: the Downloads folder from user-dirs.dirs, whether a session
// is already saved, and saving that never overwrites a file.
#include "store/folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/process.h"

namespace vero {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Binary mode and a whole-buffer copy let contents be compared byte for byte. A file that cannot
// be opened reads as an empty string, the same as an empty file, so the tests also check which
// names exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a list. A space sorts before a dot, which puts "a (2).xrz" ahead of "a.xrz" in the expected
// lists. A missing folder throws.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a lookup over a fixed set of variables, so the results do not depend on the environment
// of whoever runs the tests. The map is moved into the lambda, which therefore owns it. A variable
// that is not listed reads as an empty string, so unset and empty are the same to the code under
// test.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(DownloadsDir, ReadsUserDirsFile) {
  TempDir home;
  const std::string h = home.Path().string();
  const std::string fallback = h + "/Downloads";
  // Sits on the boundary: a line of 65536 bytes ends the reading, so the good entry after it is
  // never seen, while substr(1) leaves 65535 bytes and the next line is still read.
  const std::string longLine(65536, 'x');
  // A value is compared with the home folder in cleaned form but returned as written: "$HOME/x/.."
  // cleans to the home folder and gives the fallback, while "/data//dl/" keeps its slashes. A
  // refused line does not end the search, so "rel" is skipped and "/one" wins over "/two". With a
  // space after the equals sign the value no longer begins with a quote or a slash, so it counts
  // as relative.
  struct {
    const char* what;
    std::optional<std::string> file;  // content of user-dirs.dirs; none: no file
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, fallback},
      {"no download line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", fallback},
      {"home-relative", "# a comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", h + "/Téléchargements"},
      {"absolute, returned as written", "XDG_DOWNLOAD_DIR=/data//dl/\n", "/data//dl/"},
      {"home itself with slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", fallback},
      {"home itself via dots", "XDG_DOWNLOAD_DIR=\"$HOME/x/..\"\n", fallback},
      {"relative refused", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", fallback},
      {"empty refused", "XDG_DOWNLOAD_DIR=\"\"\n", fallback},
      {"first acceptable wins", "XDG_DOWNLOAD_DIR=rel\nXDG_DOWNLOAD_DIR=/one\nXDG_DOWNLOAD_DIR=/two\n", "/one"},
      {"leading spaces and CR LF", "   \tXDG_DOWNLOAD_DIR=\"/dl\"  \r\n", "/dl"},
      {"Unicode space trimmed", "\xC2\xA0XDG_DOWNLOAD_DIR=/dl\xE3\x80\x80", "/dl"},
      {"space before = does not match", "XDG_DOWNLOAD_DIR =\"/dl\"\n", fallback},
      {"space after = kept, then relative", "XDG_DOWNLOAD_DIR= \"/dl\"\n", fallback},
      {"key case matters", "xdg_download_dir=/dl\n", fallback},
      {"only the first $HOME replaced", "XDG_DOWNLOAD_DIR=\"$HOME/a/$HOME\"", h + "/a/$HOME"},
      {"quotes stripped from both ends only", "XDG_DOWNLOAD_DIR=\"\"/d\"l\"\"\n", "/d\"l"},
      {"over-long line ends the reading", longLine + "\nXDG_DOWNLOAD_DIR=/dl\n", fallback},
      {"line just under the limit", longLine.substr(1) + "\nXDG_DOWNLOAD_DIR=/dl\n", "/dl"},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that each case sees its own content or no file at
    // all.
    fs::remove_all(home.Path() / ".config");
    if (c.file) home.Write(".config/user-dirs.dirs", *c.file);
    EXPECT_EQ(DownloadsDir(envOf({{"HOME", h}})), c.want) << c.what;
  }
}

TEST(DownloadsDir, ConfigHomeAndEmptyHome) {
  TempDir config;
  config.Write("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
  // The file is looked for directly in XDG_CONFIG_HOME, without a .config level, while $HOME
  // inside it still expands from HOME.
  EXPECT_EQ(DownloadsDir(envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.Path().string()}})), "/home/u/dl");
  EXPECT_EQ(StandardFolder(envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.Path().string()}})),
            "/home/u/dl/MyChron");
  // Without HOME the paths are relative to the working folder; "/dl" differs
  // from the empty home and is taken.
  EXPECT_EQ(DownloadsDir(envOf({{"XDG_CONFIG_HOME", config.Path().string()}})), "/dl");
  // With neither a file nor a home, the fallback joins an empty home with "Downloads", which gives
  // a relative path and not "/Downloads".
  EXPECT_EQ(StandardFolder(envOf({{"XDG_CONFIG_HOME", "/nonexistent"}})), "Downloads/MyChron");
}

// A FIFO in the place of user-dirs.dirs is never opened for good (that would
// wait for a writer): it is passed over like a missing file.
TEST(DownloadsDir, AFifoInPlaceOfTheUserDirsFileIsPassedOver) {
  TempDir config;
  ASSERT_EQ(::mkfifo((config.Path() / "user-dirs.dirs").c_str(), 0600), 0);
  // Nothing ever writes to this FIFO, so a blocking open would show as a hung test, not as a
  // failed comparison.
  EXPECT_EQ(DownloadsDir(envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.Path().string()}})),
            "/home/u/Downloads");
}

TEST(FolderWords, TheStandardFolderByItsNameAnyOtherByItsPath) {
  // The config folder does not exist, so the standard folder is the fallback,
  // /home/u/Downloads/MyChron.
  auto env = envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/nonexistent"}});
  EXPECT_EQ(FolderWords("/home/u/Downloads/MyChron", env), "Downloads > MyChron");
  // Doubled and trailing slashes do not matter to the comparison, but the whole path has to match:
  // MyChron2 shares the prefix and is still shown by its path.
  EXPECT_EQ(FolderWords("/home/u/Downloads//MyChron/", env), "Downloads > MyChron");
  EXPECT_EQ(FolderWords("/home/u/Downloads/MyChron2", env), "/home/u/Downloads/MyChron2");
  EXPECT_EQ(FolderWords("/srv/karts", env), "/srv/karts");
}

TEST(SessionFolder, CreateMakesParentsAndAcceptsExisting) {
  TempDir tmp;
  SessionFolder f{(tmp.Path() / "a/b/MyChron").string()};
  ASSERT_TRUE(f.Create());
  ASSERT_TRUE(f.Create());
  struct stat st {};
  ASSERT_EQ(::stat(f.Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  tmp.Write("file", "x");
  // A regular file stands where a parent folder is needed, so the error is ENOTDIR and must reach
  // the caller with its code.
  auto blocked = SessionFolder{(tmp.Path() / "file/sub").string()}.Create();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

TEST(SessionFolder, ExistingNeedsAFileOfTheAnnouncedSize) {
  TempDir tmp;
  SessionFolder f{tmp.Path().string()};
  tmp.Write("a.xrz", "12345");
  fs::create_directory(tmp.Path() / "d.xrz");
  fs::create_symlink(tmp.Path() / "a.xrz", tmp.Path() / "l.xrz");
  // The folder's own size is announced for d.xrz, so the sizes agree and only the check of the
  // file type can turn it down.
  struct stat dir {};
  ::stat((tmp.Path() / "d.xrz").c_str(), &dir);
  const std::string a = (tmp.Path() / "a.xrz").string();
  struct {
    const char* what;
    SessionInfo session;
    std::optional<std::string> want;
  } cases[] = {
      {"no announced size", {.Name = "a.xrz"}, std::nullopt},
      {"same size", {.Bytes = 5, .Name = "a.xrz"}, a},
      {"other size", {.Bytes = 6, .Name = "a.xrz"}, std::nullopt},
      {"missing", {.Bytes = 5, .Name = "b.xrz"}, std::nullopt},
      {"folder of that name", {.Bytes = std::int64_t(dir.st_size), .Name = "d.xrz"}, std::nullopt},
      {"link to a file of that size", {.Bytes = 5, .Name = "l.xrz"}, (tmp.Path() / "l.xrz").string()},
  };
  // A link is followed for its type and size, but the path returned is that of the link, not of
  // its target.
  for (const auto& c : cases) EXPECT_EQ(f.Existing(c.session), c.want) << c.what;
}

// The number goes before the last extension and starts at 2: a.xrz and a (2).xrz are taken, so the
// answer is a (3).xrz, and a.b.xrz becomes a.b (2).xrz. Without an extension it goes at the end.
// The dangling link counts as taken although following it finds nothing, so the check has to look
// at the link itself.
TEST(SessionFolder, FreePathCountsPastAnythingInTheWay) {
  TempDir tmp;
  const std::string d = tmp.Path().string();
  SessionFolder f{d};
  tmp.Write("a.xrz", "");
  tmp.Write("a (2).xrz", "");
  tmp.Write("a.b.xrz", "");
  tmp.Write("notes", "");
  fs::create_directory(tmp.Path() / "dir.xrz");
  fs::create_symlink(tmp.Path() / "missing", tmp.Path() / "dangling.xrz");
  struct {
    std::string name, want;
  } cases[] = {
      {"new.xrz", d + "/new.xrz"}, {"a.xrz", d + "/a (3).xrz"},     {"a.b.xrz", d + "/a.b (2).xrz"},
      {"notes", d + "/notes (2)"}, {"dir.xrz", d + "/dir (2).xrz"}, {"dangling.xrz", d + "/dangling (2).xrz"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.FreePath(c.name), c.want) << c.name;
}

TEST(SessionFolder, NamesThatWouldLeaveTheFolderAreRefused) {
  TempDir tmp;
  SessionFolder f{(tmp.Path() / "in").string()};
  ASSERT_TRUE(f.Create());
  // The explicit length of 7 keeps the NUL and what follows it; built from the literal alone, the
  // string would end at "a" and be an acceptable name.
  const std::string names[] = {"", ".", "..", "../a.xrz", "a/b.xrz", "/etc/x.xrz", std::string("a\0/../b", 7)};
  for (const auto& name : names) {
    auto path = f.FreePath(name);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().code, EINVAL);
    auto saved = f.Save(asBytes("x"), name);
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().code, EINVAL);
  }
  // The parent is listed as well, because "../a.xrz" would land there. Both lists also show that a
  // refused Save leaves no part file behind.
  EXPECT_EQ(entries(tmp.Path()), std::vector<std::string>{"in"});
  EXPECT_TRUE(entries(tmp.Path() / "in").empty());
}

TEST(SessionFolder, SaveNeverOverwrites) {
  TempDir tmp;
  SessionFolder f{tmp.Path().string()};
  ::umask(022);
  auto first = f.Save(asBytes("first"), "a.xrz");
  auto second = f.Save(asBytes("second"), "a.xrz");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (tmp.Path() / "a.xrz").string());
  EXPECT_EQ(*second, (tmp.Path() / "a (2).xrz").string());
  EXPECT_EQ(slurp(*first), "first");
  EXPECT_EQ(slurp(*second), "second");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // Under the umask of 022 set above, a file created with mode 0666 ends up as 0644. A saved
  // session must be as readable as an ordinary file, not private to its owner as a temporary file
  // often is.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder holding the name is stepped past just like a file, and the save still succeeds.
  fs::create_directory(tmp.Path() / "b.xrz");
  EXPECT_EQ(f.Save(asBytes("b"), "b.xrz"), (tmp.Path() / "b (2).xrz").string());
  EXPECT_EQ(entries(tmp.Path()), (std::vector<std::string>{"a (2).xrz", "a.xrz", "b (2).xrz", "b.xrz"}));
}

// Whatever is left at the part's name is replaced: a file from an
// interrupted save is reused as before, a link is never written through (the
// file it points at stays as it was) and a FIFO never holds the save up.
TEST(SessionFolder, WhatIsLeftAtThePartNameIsReplacedNeverWrittenThrough) {
  struct {
    const char* name;
    std::function<void(const TempDir&)> leave;
  } cases[] = {
      {"an interrupted save's file",
       [](const TempDir& tmp) { tmp.Write("sessions/a.xrz.part", "stale bytes from an interrupted save"); }},
      {"a link to a file of the user's",
       [](const TempDir& tmp) { fs::create_symlink(tmp.Path() / "keep.txt", tmp.Path() / "sessions/a.xrz.part"); }},
      {"a dangling link",
       [](const TempDir& tmp) { fs::create_symlink(tmp.Path() / "nothing", tmp.Path() / "sessions/a.xrz.part"); }},
      {"a FIFO",
       [](const TempDir& tmp) { ASSERT_EQ(::mkfifo((tmp.Path() / "sessions/a.xrz.part").c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.Write("keep.txt", "the user's own file");
    fs::create_directory(tmp.Path() / "sessions");
    c.leave(tmp);
    SessionFolder f{(tmp.Path() / "sessions").string()};
    EXPECT_EQ(f.Save(asBytes("new"), "a.xrz"), (tmp.Path() / "sessions/a.xrz").string());
    EXPECT_EQ(slurp(tmp.Path() / "sessions/a.xrz"), "new");
    EXPECT_EQ(entries(tmp.Path() / "sessions"), std::vector<std::string>{"a.xrz"});
    EXPECT_EQ(slurp(tmp.Path() / "keep.txt"), "the user's own file");
    EXPECT_FALSE(fs::exists(tmp.Path() / "nothing"));
  }
}

// The file that appears at the target after the free name was chosen, while
// the bytes were being written, is kept; the new one takes the next free name.
TEST(SessionFolder, MoveKeepsAFileThatAppearedMeanwhile) {
  TempDir tmp;
  SessionFolder f{tmp.Path().string()};
  auto target = f.FreePath("a.xrz");
  ASSERT_EQ(target, (tmp.Path() / "a.xrz").string());
  auto part = tmp.Write("a.xrz.part", "mine").string();
  tmp.Write("a.xrz", "theirs");
  tmp.Write("a (2).xrz", "theirs too");

  // The target chosen earlier is now taken, so the search starts again from the plain name: a.xrz
  // and a (2).xrz are in the way, and the file lands at a (3).xrz. Neither existing file may be
  // replaced at any step.
  auto moved = f.MoveIntoPlace(part, *target, "a.xrz");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (tmp.Path() / "a (3).xrz").string());
  EXPECT_EQ(slurp(tmp.Path() / "a.xrz"), "theirs");
  EXPECT_EQ(slurp(tmp.Path() / "a (2).xrz"), "theirs too");
  EXPECT_EQ(slurp(*moved), "mine");
  EXPECT_EQ(entries(tmp.Path()), (std::vector<std::string>{"a (2).xrz", "a (3).xrz", "a.xrz"}));
}

TEST(SessionFolder, FailedMoveRemovesThePartFile) {
  TempDir tmp;
  SessionFolder f{tmp.Path().string()};
  auto part = tmp.Write("a.xrz.part", "mine").string();
  // The target's folder is missing, which no other free name would cure, so the move ends with
  // ENOENT. The part file is removed on this path too.
  auto moved = f.MoveIntoPlace(part, (tmp.Path() / "no-such-folder/a.xrz").string(), "a.xrz");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, ENOENT);
  EXPECT_TRUE(entries(tmp.Path()).empty());
}

TEST(SessionFolder, FailedWriteLeavesNoPartFile) {
  TempDir tmp;
  SessionFolder f{tmp.Path().string()};
  // A file-size limit makes the write itself fail after the file exists.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered, so the old value can be put back without privileges. The 20
  // bytes to be saved cannot fit in 4, and with SIGXFSZ ignored the write returns EFBIG instead of
  // the signal killing the test process.
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so it is put back straight after this call, before any
  // check can return early or write output of its own.
  auto saved = f.Save(asBytes("more than four bytes"), "a.xrz");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, EFBIG);
  EXPECT_TRUE(entries(tmp.Path()).empty());

  // Save does not create its folder; Create has to come first, or the result is ENOENT.
  auto missing = SessionFolder{(tmp.Path() / "gone").string()}.Save(asBytes("x"), "a.xrz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Paths, CleanAndJoin) {
  // Cleaning works on the text alone. An absolute path cannot climb above the root, so "/../a"
  // gives "/a", while a relative one keeps the steps it cannot cancel: in "a/../.." the first ".."
  // removes "a" and the second stays.
  struct {
    std::string in, want;
  } cleans[] = {
      {"", "."},       {"/", "/"},        {"a//b/", "a/b"},       {"./a/./b", "a/b"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"../../x", "../../x"}, {"/a/b/../../..", "/"},
      {"a/..", "."},
  };
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // Empty parts are skipped before joining, so two of them give an empty string and not the "."
  // that cleanPath gives for one. What remains is cleaned, which turns "./out" into "out".
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("", "Downloads"), "Downloads");
  EXPECT_EQ(joinPath("/home/u/", "Downloads"), "/home/u/Downloads");
  EXPECT_EQ(joinPath("./out", ""), "out");
}

}  // namespace
}  // namespace vero

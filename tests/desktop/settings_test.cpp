// The settings file: what each kind of file reads as, that a broken one is
// kept aside rather than lost, that writing is whole or nothing, and that a
// folder in the file's place or a folder that cannot be written is reported.
// "Cannot be written" is tried on a thread without the file-permission
// override that root has (capabilities belong to threads on Linux).
#include "desktop/settings.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "support/process.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string here, the same as an empty
// file. The checks below therefore compare with text that is not empty, which also proves that the
// file is there.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs f on a thread of its own that cannot bypass file permissions.
template <class F>
void withoutOverride(F f) {
  // Joining before the return keeps f, and whatever it captured by reference, alive for as long as
  // the thread runs. An ASSERT in here leaves only the lambda: if the capabilities cannot be
  // changed, f is skipped, the failure is recorded and the caller goes on.
  std::thread([&] {
    // Pid 0 means the calling thread, and the raw system call changes that thread alone. Version 3
    // spreads each 64-bit set over two 32-bit words, hence the array of two.
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // The capability's number picks the word and the bit: CAP_DAC_READ_SEARCH is 2, so 2 / 32
    // selects data[0] and the mask clears bit 2.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    f();
  }).join();
}

// Whatever is in the file's place (or at its temporary name): what it reads
// as, whether the user is told, what turning the setting on does, and what
// is left. Nothing here may block: a FIFO is refused, never opened for good.
TEST(Settings, EveryKindOfFileInItsPlace) {
  struct Case {
    const char* what;
    std::function<void(const testsupport::TempDir&)> prepare;
    bool on;                                     // what it reads as
    const char* told;                            // in the problem told, or nullptr for nothing told
    int saveError;                               // of turning it on: 0 when kept
    std::function<void(const fs::path&)> after;  // checks on the folder after the save
    bool withoutOverride = false;
  };
  // The whole file must equal the rendered form, so a line left over from the earlier content
  // fails the check too.
  auto isOn = [](const fs::path& file) { EXPECT_EQ(slurp(file), RenderSettings(Settings{.SaveAutomatically = true})); };
  // Looks for .part anywhere in a name, which also catches numbered ones such as settings.part-2.
  auto noParts = [](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  };
  const Case cases[] = {
      {"missing", [](const auto&) {}, false, nullptr, 0,
       [&](const fs::path& d) {
         isOn(d / "settings");
         noParts(d);
       }},
      {"empty", [](const auto& dir) { dir.Write("settings", ""); }, false, nullptr, 0,
       [&](const fs::path& d) { isOn(d / "settings"); }},
      {"garbage", [](const auto& dir) { dir.Write("settings", "\x7f\x45LF garbage"); }, false, "settings.broken", 0,
       [&](const fs::path& d) {
         isOn(d / "settings");
         EXPECT_EQ(slurp(d / "settings.broken"), "\x7f\x45LF garbage");
       }},
      {"over the size limit",
       [](const auto& dir) {
         // Each comment line has 41 bytes, so the loop stops at 1599 lines, or 65559 bytes, the
         // first length above 65536. The line added at the end is a valid "on": if the file were
         // read in spite of its size, the case would read as on and fail.
         std::string big;
         while (big.size() <= 64 * 1024) big += "# a comment line that is fine on its own\n";
         dir.Write("settings", big + "save-new-sessions-automatically=on\n");
       },
       false, "settings.broken", 0, [&](const fs::path& d) { isOn(d / "settings"); }},
      {"a folder", [](const auto& dir) { dir.Write("settings/inside", "x"); }, false, "Is a directory", EISDIR,
       [](const fs::path& d) { EXPECT_EQ(slurp(d / "settings" / "inside"), "x"); }},
      {"a FIFO", [](const auto& dir) { ASSERT_EQ(::mkfifo((dir.Path() / "settings").c_str(), 0600), 0); }, false,
       "not a regular file", EINVAL,
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "settings").type(), fs::file_type::fifo); }},
      {"a dangling link",
       [](const auto& dir) {
         // A relative target is resolved from the link's own folder. That folder exists but the
         // file does not, so the link reads like a missing file, and saving has to create the
         // target.
         fs::create_directory(dir.Path() / "dotfiles");
         fs::create_symlink("dotfiles/tarvel", dir.Path() / "settings");
       },
       false, nullptr, 0,
       [&](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "settings")) << "the link stays";
         isOn(d / "dotfiles" / "tarvel");
         noParts(d / "dotfiles");
       }},
      {"a link to a file",
       [](const auto& dir) {
         dir.Write("dotfiles/tarvel", "# mine\ncolour=purple\n");
         fs::create_symlink(dir.Path() / "dotfiles" / "tarvel", dir.Path() / "settings");
       },
       false, nullptr, 0,
       [&](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "settings")) << "the link stays";
         // The unknown colour line comes back through others, while the "# mine" comment is not
         // among the lines expected to survive.
         EXPECT_EQ(slurp(d / "dotfiles" / "tarvel"),
                   RenderSettings(Settings{.SaveAutomatically = true, .others = {"colour=purple"}}));
         noParts(d / "dotfiles");
       }},
      {"a link at the temporary name",
       [](const auto& dir) {
         // The link occupies the first temporary name, so a save that simply opened settings.part
         // would overwrite the victim through it.
         dir.Write("victim", "keep me");
         fs::create_symlink(dir.Path() / "victim", dir.Path() / "settings.part");
       },
       false, nullptr, 0,
       [&](const fs::path& d) {
         EXPECT_EQ(slurp(d / "victim"), "keep me") << "never written through";
         EXPECT_TRUE(fs::is_symlink(d / "settings.part")) << "never reused";
         EXPECT_FALSE(fs::exists(d / "settings.part-2"));
         isOn(d / "settings");
       }},
      {"a read-only folder",
       [](const auto& dir) {
         dir.Write("settings", "save-new-sessions-automatically=off\n");
         // Read and execute still allow listing the folder and opening the file in it, so reading
         // works and only creating or renaming entries fails.
         fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       false, nullptr, EACCES,
       [](const fs::path& d) {
         // Write permission comes back first, because entries of a folder without it cannot be
         // removed by an ordinary user. The count of one then shows that neither a temporary file
         // nor a .broken copy was left.
         fs::permissions(d, fs::perms::owner_all);
         EXPECT_EQ(slurp(d / "settings"), "save-new-sessions-automatically=off\n");
         EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    c.prepare(dir);
    const std::string path = (dir.Path() / "settings").string();
    // An ASSERT inside body returns from body alone, so the after step runs even when the save
    // went wrong. The read-only case needs that to get its permissions back.
    auto body = [&] {
      // On a thread of its own, so that a read that blocks fails the case
      // instead of hanging the test: a writer's open then releases it.
      auto reading = std::async(std::launch::async, [&] { return ReadSettings(path); });
      if (reading.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "reading blocked";
        // Opening the write end lets a reader stuck in open go on; without it, the get below would
        // wait forever. O_NONBLOCK makes this open fail at once if no reader is waiting on the
        // FIFO.
        vero::Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      }
      const SettingsRead read = reading.get();
      EXPECT_EQ(read.settings.SaveAutomatically, c.on);
      if (c.told) {
        EXPECT_NE(read.Problem.find(c.told), std::string::npos) << read.Problem;
      } else {
        EXPECT_EQ(read.Problem, "");
      }
      // Starting from what was read carries unknown lines into the save, which the case of a link
      // to a file depends on.
      Settings next = read.settings;
      next.SaveAutomatically = true;
      auto saved = saveSettingsTo(path, next);
      if (c.saveError) {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, c.saveError) << saved.error().text;
      } else {
        EXPECT_TRUE(saved) << saved.error().text;
        EXPECT_TRUE(loadSettingsFrom(path).SaveAutomatically) << "read back";
      }
    };
    if (c.withoutOverride) {
      withoutOverride(body);
    } else {
      body();
    }
    // Runs on the test's own thread, where no capability was dropped.
    c.after(dir.Path());
  }
}

TEST(Settings, WhatEachFileReadsAs) {
  struct ReadCase {
    const char* what;
    // An empty string writes an empty file, while nullopt writes none.
    std::optional<std::string> content;  // none: no file
    bool on;
  };
  const ReadCase cases[] = {
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"blank lines and comments", "\n  \n# a note\n", false},
      {"on", "save-new-sessions-automatically=on\n", true},
      {"off", "save-new-sessions-automatically=off\n", false},
      {"spaces and a CRLF", "  save-new-sessions-automatically = on \r\n", true},
      {"the last line wins", "save-new-sessions-automatically=on\nsave-new-sessions-automatically=off", false},
      {"a setting of a later version", "colour=purple\nsave-new-sessions-automatically=on\n", true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    auto path = dir.Path() / "settings";
    if (c.content) dir.Write("settings", *c.content);
    EXPECT_EQ(loadSettingsFrom(path.string()).SaveAutomatically, c.on) << c.what;
    // Checks both directions: reading neither moves a readable file away nor creates one that was
    // missing.
    EXPECT_EQ(fs::exists(path), c.content.has_value()) << c.what << ": a readable file stays where it is";
  }
}

TEST(Settings, JoiningByItselfIsItsOwnLineAndOffAtFirst) {
  testsupport::TempDir dir;
  auto path = (dir.Path() / "settings").string();
  EXPECT_FALSE(loadSettingsFrom(path).JoinByItself);
  dir.Write("settings", "save-new-sessions-automatically=on\njoin-mychron-wifi-by-itself=on\n");
  auto s = loadSettingsFrom(path);
  EXPECT_TRUE(s.SaveAutomatically);
  EXPECT_TRUE(s.JoinByItself);
  // Only one of the two settings changes before the save, so reading back shows that they are
  // stored independently.
  s.SaveAutomatically = false;
  ASSERT_TRUE(saveSettingsTo(path, s));
  auto back = loadSettingsFrom(path);
  EXPECT_FALSE(back.SaveAutomatically);
  EXPECT_TRUE(back.JoinByItself);
  // The join line must be recognised as a setting; if it were also kept as an unknown line, it
  // would turn up here.
  EXPECT_TRUE(back.others.empty());
  // A bad value for this setting condemns the whole file, as it does for the other one.
  dir.Write("settings", "join-mychron-wifi-by-itself=perhaps\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadSettingsFrom(path).JoinByItself);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(dir.Path() / "settings.broken"));
}

TEST(Settings, ABrokenFileIsKeptAsideWithAWarning) {
  // These fail for different reasons: no equals sign, a value that is neither on nor off, or a
  // name of the wrong form. A well-formed but unknown name, such as colour, is not broken and is
  // kept instead.
  const char* broken[] = {"garbage", "save-new-sessions-automatically=maybe\n", "\x01\x02\x03=on\n",
                          "save-new-sessions-automatically\n", "Not A Name=on\n"};
  for (const char* content : broken) {
    // A new folder for each content keeps the name settings.broken free; in a shared one the
    // second file would get a number.
    testsupport::TempDir dir;
    auto path = dir.Path() / "settings";
    dir.Write("settings", content);
    // The capture covers the load alone, so the warning found in it can only come from reading
    // this file.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadSettingsFrom(path.string()).SaveAutomatically) << content;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(path)) << content;
    EXPECT_EQ(slurp(dir.Path() / "settings.broken"), content);
    EXPECT_NE(log.find("WARNING: the settings file"), std::string::npos) << log;
  }
}

TEST(Settings, ASecondBrokenFileNeverReplacesTheFirst) {
  testsupport::TempDir dir;
  auto path = (dir.Path() / "settings").string();
  dir.Write("settings", "first");
  (void)loadSettingsFrom(path);
  // The first load moved the file away, so this write creates a new one. Its load finds
  // settings.broken taken and goes on to settings.broken-2.
  dir.Write("settings", "second");
  (void)loadSettingsFrom(path);
  EXPECT_EQ(slurp(dir.Path() / "settings.broken"), "first");
  EXPECT_EQ(slurp(dir.Path() / "settings.broken-2"), "second");
}

TEST(Settings, WritingRoundTripsKeepsUnknownLinesAndLeavesNoPart) {
  testsupport::TempDir dir;
  // The folder "deeper" does not exist yet, so the save has to create it.
  auto path = (dir.Path() / "deeper" / "settings").string();
  Settings s{.SaveAutomatically = true, .others = {"colour=purple"}};
  ASSERT_TRUE(saveSettingsTo(path, s));
  auto back = loadSettingsFrom(path);
  EXPECT_TRUE(back.SaveAutomatically);
  // The exact comparison also shows that the known setting is not repeated among the unknown
  // lines.
  EXPECT_EQ(back.others, std::vector<std::string>{"colour=purple"});
  // The second save replaces an existing file, where the first one created it.
  back.SaveAutomatically = false;
  ASSERT_TRUE(saveSettingsTo(path, back));
  EXPECT_FALSE(loadSettingsFrom(path).SaveAutomatically);
  EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(Settings, AFolderInItsPlaceReadsAsOffAndCannotBeKept) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "settings";
  fs::create_directory(path);
  // Something inside the folder makes it visible if a save emptied or replaced it.
  dir.Write("settings/inside", "x");
  EXPECT_FALSE(loadSettingsFrom(path.string()).SaveAutomatically);
  auto saved = saveSettingsTo(path.string(), Settings{.SaveAutomatically = true});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(path)) << "the folder is left alone";
  EXPECT_EQ(slurp(path / "inside"), "x");
}

TEST(Settings, AFolderThatCannotBeWrittenIsReportedAndTheFileStaysAsItWas) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "settings";
  dir.Write("settings", "save-new-sessions-automatically=off\n");
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Root would pass the permission check and the save would succeed, so both calls run without the
  // override. The load after the failed save shows that the old value still counts.
  withoutOverride([&] {
    auto saved = saveSettingsTo(path.string(), Settings{.SaveAutomatically = true});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, EACCES);
    EXPECT_FALSE(loadSettingsFrom(path.string()).SaveAutomatically);
  });
  // Restored only after the thread has been joined, so it cannot make the folder writable while
  // the save is being tried.
  fs::permissions(dir.Path(), fs::perms::owner_all);
  EXPECT_EQ(slurp(path), "save-new-sessions-automatically=off\n");
}

TEST(Settings, AnUnreadableFileReadsAsOffAndIsNotMoved) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "settings";
  dir.Write("settings", "save-new-sessions-automatically=on\n");
  // The file says "on", so reading as off proves that its content was not used. It is not known to
  // be broken either, which is why it must stay under its own name.
  fs::permissions(path, fs::perms::none);
  withoutOverride([&] { EXPECT_FALSE(loadSettingsFrom(path.string()).SaveAutomatically); });
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.Path() / "settings.broken"));
}

}  // namespace
}  // namespace desktop

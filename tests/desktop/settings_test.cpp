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

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs f on a thread of its own that cannot bypass file permissions.
template <class F>
void withoutOverride(F f) {
  std::thread([&] {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    f();
  }).join();
}

TEST(Settings, WhatEachFileReadsAs) {
  struct ReadCase {
    const char* what;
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
  s.SaveAutomatically = false;
  ASSERT_TRUE(saveSettingsTo(path, s));
  auto back = loadSettingsFrom(path);
  EXPECT_FALSE(back.SaveAutomatically);
  EXPECT_TRUE(back.JoinByItself);
  EXPECT_TRUE(back.others.empty());
  dir.Write("settings", "join-mychron-wifi-by-itself=perhaps\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadSettingsFrom(path).JoinByItself);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(dir.Path() / "settings.broken"));
}

TEST(Settings, ABrokenFileIsKeptAsideWithAWarning) {
  const char* broken[] = {"garbage", "save-new-sessions-automatically=maybe\n", "\x01\x02\x03=on\n",
                          "save-new-sessions-automatically\n", "Not A Name=on\n"};
  for (const char* content : broken) {
    testsupport::TempDir dir;
    auto path = dir.Path() / "settings";
    dir.Write("settings", content);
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
  dir.Write("settings", "second");
  (void)loadSettingsFrom(path);
  EXPECT_EQ(slurp(dir.Path() / "settings.broken"), "first");
  EXPECT_EQ(slurp(dir.Path() / "settings.broken-2"), "second");
}

TEST(Settings, WritingRoundTripsKeepsUnknownLinesAndLeavesNoPart) {
  testsupport::TempDir dir;
  auto path = (dir.Path() / "deeper" / "settings").string();
  Settings s{.SaveAutomatically = true, .others = {"colour=purple"}};
  ASSERT_TRUE(saveSettingsTo(path, s));
  auto back = loadSettingsFrom(path);
  EXPECT_TRUE(back.SaveAutomatically);
  EXPECT_EQ(back.others, std::vector<std::string>{"colour=purple"});
  back.SaveAutomatically = false;
  ASSERT_TRUE(saveSettingsTo(path, back));
  EXPECT_FALSE(loadSettingsFrom(path).SaveAutomatically);
  EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(Settings, AFolderInItsPlaceReadsAsOffAndCannotBeKept) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "settings";
  fs::create_directory(path);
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
  withoutOverride([&] {
    auto saved = saveSettingsTo(path.string(), Settings{.SaveAutomatically = true});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, EACCES);
    EXPECT_FALSE(loadSettingsFrom(path.string()).SaveAutomatically);
  });
  fs::permissions(dir.Path(), fs::perms::owner_all);
  EXPECT_EQ(slurp(path), "save-new-sessions-automatically=off\n");
}

TEST(Settings, AnUnreadableFileReadsAsOffAndIsNotMoved) {
  testsupport::TempDir dir;
  auto path = dir.Path() / "settings";
  dir.Write("settings", "save-new-sessions-automatically=on\n");
  fs::permissions(path, fs::perms::none);
  withoutOverride([&] { EXPECT_FALSE(loadSettingsFrom(path.string()).SaveAutomatically); });
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.Path() / "settings.broken"));
}

}  // namespace
}  // namespace desktop

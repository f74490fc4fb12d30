// The desktop services' own files and texts: the paths after the XDG
// variables, the first-run marker, the start-at-login entry with its Exec
// quoting, the single-instance lock across processes, the temporary-folder
// rule, and the escapes for notification bodies and menu labels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/desktop.h"
#include "desktop/env_guard.h"
#include "icon/icon.h"
#include "support/process.h"

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Points HOME and the XDG folders into a fresh temporary folder.
class DesktopFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", (dir.Path() / "home").string());
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("XDG_STATE_HOME", std::nullopt);
    env.Set("XDG_RUNTIME_DIR", (dir.Path() / "run").string());
    std::filesystem::create_directories(dir.Path() / "run");
  }
  std::filesystem::path home() const { return dir.Path() / "home"; }

  testsupport::TempDir dir;
  EnvGuard env;
};

}  // namespace

TEST_F(DesktopFiles, PathsFollowTheXdgVariables) {
  std::string h = home().string();
  EXPECT_EQ(desktop::LogPath(), h + "/.local/state/tarvel-vero/tarvel-vero.log");
  EXPECT_EQ(desktop::ConfigDir(), h + "/.config/tarvel-link");
  EXPECT_EQ(desktop::autostartPath(), h + "/.config/autostart/tarvel-vero.desktop");
  EXPECT_EQ(desktop::lockPath(), (dir.Path() / "run").string() + "/tarvel-vero.lock");

  env.Set("XDG_STATE_HOME", "/state");
  env.Set("XDG_CONFIG_HOME", "/conf");
  EXPECT_EQ(desktop::LogPath(), "/state/tarvel-vero/tarvel-vero.log");
  EXPECT_EQ(desktop::ConfigDir(), "/conf/tarvel-link");
  EXPECT_EQ(desktop::autostartPath(), "/conf/autostart/tarvel-vero.desktop");

  env.Set("XDG_STATE_HOME", "");  // empty counts as unset
  EXPECT_EQ(desktop::LogPath(), h + "/.local/state/tarvel-vero/tarvel-vero.log");

  // A relative XDG_CONFIG_HOME leaves the folder undetermined: the
  // configuration goes to the temporary folder, the entry under ~/.config.
  env.Set("XDG_CONFIG_HOME", "relative/conf");
  env.Set("TMPDIR", "/scratch");
  EXPECT_EQ(desktop::ConfigDir(), "/scratch/tarvel-link");
  EXPECT_EQ(desktop::autostartPath(), h + "/.config/autostart/tarvel-vero.desktop");
  env.Set("TMPDIR", "");
  env.Set("HOME", std::nullopt);
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(desktop::ConfigDir(), "/tmp/tarvel-link");

  env.Set("XDG_RUNTIME_DIR", "");
  env.Set("TMPDIR", "/scratch");
  EXPECT_EQ(desktop::lockPath(), "/scratch/tarvel-vero.lock");
  env.Set("TMPDIR", std::nullopt);
  EXPECT_EQ(desktop::lockPath(), "/tmp/tarvel-vero.lock");
}

TEST_F(DesktopFiles, FirstRunIsTrueOnceAndWritesTheMarker) {
  EXPECT_TRUE(desktop::FirstRun());
  auto marker = home() / ".config/tarvel-link/welcome-shown";
  EXPECT_EQ(readAll(marker), "1\n");
  EXPECT_EQ(modeOf(marker) & ~0022u, 0644u & ~0022u);
  EXPECT_FALSE(desktop::FirstRun());
  EXPECT_FALSE(desktop::FirstRun());
}

TEST_F(DesktopFiles, FirstRunWithoutAWritableFolderRepeats) {
  // A file where the configuration folder should be: the marker cannot be
  // written, so the welcome shows again next time.
  dir.Write("home/.config/tarvel-link", "in the way");
  EXPECT_TRUE(desktop::FirstRun());
  EXPECT_TRUE(desktop::FirstRun());
}

TEST(DesktopExec, QuotesWhatTheExecKeyWouldMisread) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/home/u/bin/tarvel-link", "/home/u/bin/tarvel-link"},
      {"/opt/tarvel_vero-1.1+b/tarvel-link", "/opt/tarvel_vero-1.1+b/tarvel-link"},
      {"/home/Jörg/bin/tarvel-link", "/home/Jörg/bin/tarvel-link"},  // letters of any script
      {"/home/u/my apps/tarvel-link", "\"/home/u/my apps/tarvel-link\""},
      {"/home/u/100%/tarvel-link", "\"/home/u/100%%/tarvel-link\""},
      {"/home/u/a\\b/tarvel-link", "\"/home/u/a\\\\\\\\b/tarvel-link\""},
      {"/home/u/$x/tarvel-link", "\"/home/u/\\$x/tarvel-link\""},
      {"/home/u/\"q\"/`c`", "\"/home/u/\\\"q\\\"/\\`c\\`\""},
      {"/home/u/a\nExec=evil", "\"/home/u/a\\nExec=evil\""},  // stays on the one Exec line
      {"/home/u/caf\xC3", "\"/home/u/caf\xC3\""},             // not UTF-8: quoted
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::desktopExec(c.path), c.want) << c.path;
}

TEST(DesktopString, EscapesWhatAValueWouldLose) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"/home/u/bin/tarvel-link", "/home/u/bin/tarvel-link"},
      {"/home/u/my apps/100%/$x/tarvel-link", "/home/u/my apps/100%/$x/tarvel-link"},  // no Exec quoting
      {"/home/u/a\\b", "/home/u/a\\\\b"},
      {"/home/u/a\nExec=evil", "/home/u/a\\nExec=evil"},  // stays on the one line
      {"/home/u/a\r\tb", "/home/u/a\\r\\tb"},
      {" lead", "\\slead"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::desktopString(c.value), c.want) << c.value;
}

TEST_F(DesktopFiles, SetLoginWritesTheNineLinesAndRemovesThem) {
  auto entry = home() / ".config/autostart/tarvel-vero.desktop";
  EXPECT_FALSE(desktop::LoginEnabled());
  EXPECT_TRUE(desktop::SetLogin(false)) << "off without an entry succeeds";

  ASSERT_TRUE(desktop::SetLogin(true));
  EXPECT_EQ(readAll(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tarvel Vero\n"
            "Comment=Download MyChron sessions over Wi-Fi for Tarvel\n"
            "Exec=" +
                desktop::desktopExec(desktop::ExePath()) +
                "\n"
                "TryExec=" +
                desktop::desktopString(desktop::ExePath()) +
                "\n"
                "Icon=tarvel-link\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(modeOf(entry) & ~0022u, 0644u & ~0022u);
  EXPECT_TRUE(desktop::LoginEnabled());

  ASSERT_TRUE(desktop::SetLogin(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(desktop::LoginEnabled());
}

// The options the running tray was given follow the path on the Exec line,
// each quoted by the entry's rules when it needs it.
TEST_F(DesktopFiles, SetLoginKeepsTheTraysOptionsOnTheExecLine) {
  auto entry = home() / ".config/autostart/tarvel-vero.desktop";
  desktop::SetLoginArguments({"--device", "10.0.0.5:2000", "--port", "47816", "--device", "my logger $HOME\n%u"});
  ASSERT_TRUE(desktop::SetLogin(true));
  desktop::SetLoginArguments({});
  const std::string exec = "Exec=" + desktop::desktopExec(desktop::ExePath()) +
                           " --device \"10.0.0.5:2000\" --port 47816 --device \"my logger \\$HOME\\n%%u\"\n";
  EXPECT_NE(readAll(entry).find("\n" + exec), std::string::npos) << readAll(entry);
  // Without options the line is the path alone.
  ASSERT_TRUE(desktop::SetLogin(true));
  EXPECT_NE(readAll(entry).find("\nExec=" + desktop::desktopExec(desktop::ExePath()) + "\n"), std::string::npos);
}

TEST_F(DesktopFiles, LoginEnabledReadsHiddenAndDisabledEntries) {
  struct Case {
    std::string text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"Hidden=true\n[Desktop Entry]\n", true},  // no line feed before it
      {"[Desktop Entry]\nHidden=false\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    dir.Write("home/.config/autostart/tarvel-vero.desktop", c.text);
    EXPECT_EQ(desktop::LoginEnabled(), c.enabled) << c.text;
  }
  // An entry that cannot be read (here a folder in its place) is not enabled.
  std::filesystem::remove(home() / ".config/autostart/tarvel-vero.desktop");
  std::filesystem::create_directories(home() / ".config/autostart/tarvel-vero.desktop");
  EXPECT_FALSE(desktop::LoginEnabled());
  std::filesystem::remove(home() / ".config/autostart/tarvel-vero.desktop");
  // Nor is a FIFO, which is never waited on.
  ASSERT_EQ(::mkfifo((home() / ".config/autostart/tarvel-vero.desktop").c_str(), 0600), 0);
  EXPECT_FALSE(desktop::LoginEnabled());
  std::filesystem::remove(home() / ".config/autostart/tarvel-vero.desktop");

  // Turning on replaces a hidden entry with the real one.
  dir.Write("home/.config/autostart/tarvel-vero.desktop", "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(desktop::SetLogin(true));
  EXPECT_TRUE(desktop::LoginEnabled());
  EXPECT_EQ(readAll(home() / ".config/autostart/tarvel-vero.desktop").find("Hidden"), std::string::npos);
}

TEST_F(DesktopFiles, SetLoginReportsAFolderItCannotMake) {
  dir.Write("home/.config", "a file, not a folder");
  auto result = desktop::SetLogin(true);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().text.empty());
  EXPECT_FALSE(desktop::LoginEnabled());
}

TEST_F(DesktopFiles, RunningFromTempKnowsTheTemporaryFolders) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string exe;
    bool temp;
  };
  const Case cases[] = {
      {std::nullopt, "/tmp/tarvel-link", true},
      {std::nullopt, "/tmp/x/y/tarvel-link", true},
      {std::nullopt, "/tmpfiles/tarvel-link", false},
      {std::nullopt, "/home/u/tarvel-link", false},
      {"/var/tmp/me", "/var/tmp/me/tarvel-link", true},
      {"/var/tmp/me//", "/var/tmp/me/tarvel-link", true},
      {"/var/tmp/me", "/var/tmp/meter/tarvel-link", false},
      {"/var/tmp/me", "/tmp/tarvel-link", true},  // /tmp/ counts whatever TMPDIR says
      {"", "/tmp/tarvel-link", true},
  };
  for (const auto& c : cases) {
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(desktop::inTemporaryFolder(c.exe), c.temp) << c.exe << " with TMPDIR " << c.tmpdir.value_or("(unset)");
  }
}

TEST(ExePath, IsThisTestExecutableResolved) {
  std::string exe = desktop::ExePath();
  EXPECT_TRUE(exe.starts_with('/')) << exe;
  EXPECT_TRUE(exe.ends_with("/desktop_files_test")) << exe;
  EXPECT_EQ(std::filesystem::canonical(exe).string(), exe);
}

namespace {

// A child process that takes the lock, reports the answer through a pipe and
// then, when it holds the lock, waits to be killed.
struct LockHolder {
  pid_t pid = -1;
  bool got = false;
};

LockHolder takeLockInChild() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    char answer = desktop::SingleInstance() ? '1' : '0';
    (void)!::write(fds[1], &answer, 1);
    if (answer == '1') {
      while (true) ::pause();
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char answer = 0;
  EXPECT_EQ(::read(fds[0], &answer, 1), 1);
  ::close(fds[0]);
  return {pid, answer == '1'};
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TEST_F(DesktopFiles, SingleInstanceAcrossProcessesAndAfterACrash) {
  LockHolder first = takeLockInChild();
  ASSERT_TRUE(first.got);
  auto lock = dir.Path() / "run/tarvel-vero.lock";
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(modeOf(lock), 0600u);

  LockHolder second = takeLockInChild();
  EXPECT_FALSE(second.got);
  reap(second.pid);

  ::kill(first.pid, SIGKILL);  // a crash: nothing unlocks by hand
  reap(first.pid);
  LockHolder third = takeLockInChild();
  EXPECT_TRUE(third.got);
  ::kill(third.pid, SIGKILL);
  reap(third.pid);
  EXPECT_EQ(std::filesystem::file_size(lock), 0u);  // nothing is written into it
}

TEST_F(DesktopFiles, SingleInstanceRunsUnprotectedWithoutALockFile) {
  env.Set("XDG_RUNTIME_DIR", (dir.Path() / "missing").string());
  EXPECT_TRUE(desktop::SingleInstance());
}

TEST(Markup, EscapesAmpersandAndLessThanOnly) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"a < b & c > d", "a &lt; b &amp; c > d"},
      {"&amp;", "&amp;amp;"},
      {"snake_case \"quoted\" 'x'", "snake_case \"quoted\" 'x'"},
      {"<<&&", "&lt;&lt;&amp;&amp;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::markup(c.text), c.want) << c.text;
}

TEST(EscapeMenu, DoublesEveryUnderscore) {
  EXPECT_EQ(desktop::EscapeMenu("a_0012.xrz"), "a__0012.xrz");
  EXPECT_EQ(desktop::EscapeMenu("__x_"), "____x__");
  EXPECT_EQ(desktop::EscapeMenu("Save New Sessions"), "Save New Sessions");
  EXPECT_EQ(desktop::EscapeMenu(""), "");
}

TEST(TrayIcon, IsThePngOfThe48PixelIcon) {
  for (auto kind : {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed}) {
    EXPECT_EQ(desktop::TrayIcon(kind), icon::PNG(icon::Tray(kind, 48)));
  }
  EXPECT_NE(desktop::TrayIcon(icon::Kind::Idle), desktop::TrayIcon(icon::Kind::Found));
}

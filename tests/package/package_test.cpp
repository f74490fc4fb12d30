// ctest-labels: package
// ctest-timeout: 1800
// The Debian package as a user gets it: `./dev package` builds it from a
// release tree beside this build (the first test to run builds it; the others
// wait on a lock and find it up to date), then its file list and control
// fields are checked, lintian, desktop-file-validate and appstreamcli judge
// it, it is installed into and purged from a private dpkg root, and the binary
// runs from the extracted tree. `cmake --install` of the same tree must give
// the same files. A second build in another folder must give the same bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "cli/options.h"
#include "link/whole_file.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::MustRun;
using testsupport::RunResult;
using testsupport::TempDir;

const fs::path packageTree = fs::path(TARVEL_BUILD_DIR) / "package-test";

// Every file the package installs, below /usr, but the Wireshark dissector
// and the icons drawn at each size (see expectedFiles).
const std::set<std::string> listedFiles = {
    "bin/tarvel-link",
    "lib/systemd/user/tarvel-link.service",
    "share/applications/tarvel-link.desktop",
    "share/bash-completion/completions/tarvel-link",
    "share/doc/tarvel-link/MYCHRON_WIFI.md.gz",
    "share/doc/tarvel-link/README.md.gz",
    "share/doc/tarvel-link/changelog.gz",
    "share/doc/tarvel-link/copyright",
    "share/icons/hicolor/scalable/apps/tarvel-link-busy-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link-failed-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link-idle-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link.svg",
    "share/locale/de/LC_MESSAGES/tarvel-link.mo",
    "share/locale/es/LC_MESSAGES/tarvel-link.mo",
    "share/locale/fr/LC_MESSAGES/tarvel-link.mo",
    "share/locale/it/LC_MESSAGES/tarvel-link.mo",
    "share/man/man1/tarvel-link.1.gz",
    "share/metainfo/app.tarvel.vero.metainfo.xml",
    "share/zsh/vendor-completions/_tarvel-link",
};

// The listed files, each look of the tray icon in colour at each size (the
// found one is the application icon), and the dissector, in the folder where
// Debian's Wireshark loads Lua plugins for every user:
// lib/<multiarch>/wireshark/plugins.
std::set<std::string> expectedFiles() {
  std::set<std::string> files = listedFiles;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    for (const char* name : {"tarvel-link", "tarvel-link-idle", "tarvel-link-busy", "tarvel-link-failed"})
      files.insert(fmt::format("share/icons/hicolor/{0}x{0}/apps/{1}.png", size, name));
  }
  std::string multiarch = MustRun("dpkg-architecture", {"-qDEB_HOST_MULTIARCH"}).out;
  while (!multiarch.empty() && multiarch.back() == '\n') multiarch.pop_back();
  files.insert("lib/" + multiarch + "/wireshark/plugins/mychron.lua");
  return files;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files (not folders) below root, relative to it.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

class Package : public ::testing::Test {
 protected:
  // Builds (or brings up to date) the package under an exclusive lock, as
  // CTest runs these test processes side by side, then holds the lock shared
  // so that no other process rebuilds the package while this one reads it.
  static void SetUpTestSuite() {
    fs::create_directories(packageTree);
    lock_ = new vero::Fd(::open((packageTree / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(*lock_);
    ASSERT_EQ(::flock(lock_->get(), LOCK_EX), 0);
    auto built = MustRun(fs::path(TARVEL_SOURCE_DIR) / "dev", {"package", packageTree.string()}, 840s);
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    deb_ = new fs::path(packageTree / fmt::format("tarvel-link_{}_{}.deb", cli::version, architecture()));
    ASSERT_TRUE(fs::exists(*deb_)) << built.out;
    ASSERT_EQ(::flock(lock_->get(), LOCK_SH), 0);
  }
  static void TearDownTestSuite() {
    delete deb_;
    deb_ = nullptr;
    delete lock_;
    lock_ = nullptr;
  }

  static std::string architecture() {
    auto arch = MustRun("dpkg", {"--print-architecture"});
    std::string out = arch.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void SetUp() override {
    if (deb_ == nullptr) GTEST_SKIP() << "the package was not built";
  }

  // The package unpacked into a fresh folder; returns its /usr.
  fs::path extract() {
    auto ran = MustRun("dpkg-deb", {"-x", deb_->string(), tree_.Path().string()});
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    return tree_.Path() / "usr";
  }

  std::string field(const std::string& name) {
    auto ran = MustRun("dpkg-deb", {"-f", deb_->string(), name});
    return ran.out;
  }

  static fs::path* deb_;
  static vero::Fd* lock_;
  TempDir tree_;
};

fs::path* Package::deb_ = nullptr;
vero::Fd* Package::lock_ = nullptr;

TEST_F(Package, HoldsExactlyTheListedFiles) {
  fs::path usr = extract();
  EXPECT_EQ(filesBelow(usr), expectedFiles());
  // Nothing outside /usr.
  for (const auto& entry : fs::directory_iterator(tree_.Path())) EXPECT_EQ(entry.path().filename(), "usr");
}

TEST_F(Package, ControlFieldsNameTheProject) {
  EXPECT_EQ(field("Package"), "tarvel-link\n");
  EXPECT_EQ(field("Version"), fmt::format("{}\n", cli::version));
  EXPECT_EQ(field("Section"), "utils\n");
  EXPECT_EQ(field("Homepage"), std::string(TARVEL_SITE_URL) + "\n");
  EXPECT_NE(field("Maintainer").find('@'), std::string::npos);
  // dpkg-shlibdeps found the libraries the binary links.
  std::string depends = field("Depends");
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libfmt"), std::string::npos) << depends;
  // Captures are written without libpcap; the check inflates with ISA-L
  // where this machine builds with it.
  EXPECT_EQ(depends.find("libpcap"), std::string::npos) << depends;
  if (vero::HaveInflater(vero::Inflater::IsaL)) {
    EXPECT_NE(depends.find("libisal2"), std::string::npos) << depends;
  }
  // A summary, then two paragraphs separated by " .".
  std::string description = field("Description");
  EXPECT_NE(description.find("\n .\n"), std::string::npos) << description;
  EXPECT_EQ(description.find("\n .\n"), description.rfind("\n .\n")) << description;
}

TEST_F(Package, RecommendsWhatTheDesktopPartsNeedAndSuggestsTheDialogs) {
  // A session bus and a notification server as well-kept tray packages name
  // them, and the opener. The yes/no questions take notification buttons,
  // so the dialogs (zenity pulls in a web engine) are only suggested.
  EXPECT_EQ(field("Recommends"), "default-dbus-session-bus | dbus-session-bus, notification-daemon, xdg-utils\n");
  EXPECT_EQ(field("Suggests"), "zenity | kdialog\n");
}

TEST_F(Package, DocumentationOver4KBIsCompressed) {
  fs::path doc = extract() / "share/doc/tarvel-link";
  for (const auto& entry : fs::directory_iterator(doc)) {
    std::string name = entry.path().filename().string();
    std::string bytes = readFile(entry.path());
    if (name == "copyright") continue;  // read by tools as it stands
    if (!name.ends_with(".gz")) {
      EXPECT_LE(bytes.size(), 4096u) << name << " is over 4 KB and not compressed";
      continue;
    }
    // gzip -9n: no file name and no time in the header, so rebuilds match.
    ASSERT_GT(bytes.size(), 10u) << name;
    EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b") << name;
    EXPECT_EQ(bytes[3] & 0x08, 0) << name << " carries a file name";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << name << " carries a time";
    auto plain = MustRun("gzip", {"-dc", entry.path().string()});
    EXPECT_EQ(plain.exitCode, 0) << name;
  }
  // The guide that --help names reads back as the source's guide.
  auto guide = MustRun("gzip", {"-dc", (doc / "MYCHRON_WIFI.md.gz").string()});
  EXPECT_EQ(guide.out, readFile(fs::path(TARVEL_SOURCE_DIR) / "docs/MYCHRON_WIFI.md"));
}

// The date of the package's changelog, as dpkg-parsechangelog reads it.
std::string changelogTimestamp(const fs::path& usr, const TempDir& scratch) {
  auto text = MustRun("gzip", {"-dc", (usr / "share/doc/tarvel-link/changelog.gz").string()});
  auto copy = scratch.Write("changelog", text.out);
  auto parsed = MustRun("dpkg-parsechangelog", {"-l", copy.string(), "-STimestamp"});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
  std::string out = parsed.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Package, EveryMemberIsDatedByTheChangelog) {
  TempDir scratch;
  std::string epoch = changelogTimestamp(extract(), scratch);
  ASSERT_FALSE(epoch.empty());
  // The same instant as tar and ar print it, in UTC.
  std::time_t t = std::stoll(epoch);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char tarDate[32], arDate[32];
  std::strftime(tarDate, sizeof tarDate, "%Y-%m-%d %H:%M:%S", &utc);
  std::strftime(arDate, sizeof arDate, "%b %e %H:%M %Y", &utc);

  testsupport::RunOptions utcOnly{.timeout = 60s};
  utcOnly.env = {{"TZ", "UTC"}};
  auto listed = [&](const std::string& script) {
    auto ran = testsupport::run("sh", {"-c", script, "sh", deb_->string()}, utcOnly);
    EXPECT_TRUE(ran && ran->exitCode == 0) << script << (ran ? ran->err : ran.error());
    return ran ? ran->out : std::string();
  };
  std::string members = listed("dpkg-deb --fsys-tarfile \"$1\" | tar -tv --full-time") +
                        listed("dpkg-deb --ctrl-tarfile \"$1\" | tar -tv --full-time");
  std::istringstream lines(members);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_NE(line.find(tarDate), std::string::npos) << line;
  EXPECT_GT(count, int(expectedFiles().size()));
  std::istringstream archive(listed("ar tv \"$1\""));
  for (std::string line; std::getline(archive, line);) EXPECT_NE(line.find(arDate), std::string::npos) << line;
}

TEST_F(Package, ASecondBuildInAnotherFolderGivesTheSameBytes) {
  TempDir other;
  fs::path tree = other.Path() / "package";
  // A whole release build of its own, which takes a while on a busy machine.
  auto built = MustRun(fs::path(TARVEL_SOURCE_DIR) / "dev", {"package", tree.string()}, 1700s);
  ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
  fs::path again = tree / deb_->filename();
  ASSERT_TRUE(fs::exists(again)) << built.out;
  std::string first = readFile(*deb_), second = readFile(again);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_TRUE(first == second) << "the two packages differ; compare them with diffoscope";
}

TEST_F(Package, LintianFindsNothing) {
  auto ran = MustRun("lintian", {"--pedantic", "--tag-display-limit", "0", deb_->string()}, 300s);
  // No tag at all, down to pedantic ones.
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    bool tag = line.size() > 2 && line[1] == ':' &&
               std::string_view("EWIPXOCNM").find(line[0]) != std::string_view::npos;
    EXPECT_FALSE(tag) << line;
  }
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
}

TEST_F(Package, DesktopEntryAndMetainfoValidate) {
  fs::path usr = extract();
  auto desktop = MustRun("desktop-file-validate", {(usr / "share/applications/tarvel-link.desktop").string()});
  EXPECT_EQ(desktop.exitCode, 0) << desktop.out << desktop.err;
  EXPECT_EQ(desktop.out, "");
  // The whole tree, as a software centre sees it: the record found by its
  // component id, its launcher and its icons; not even a pedantic note.
  auto metainfo = MustRun("appstreamcli", {"validate-tree", "--no-net", "--pedantic", tree_.Path().string()});
  EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out << metainfo.err;
  std::istringstream issues(metainfo.out);
  for (std::string line; std::getline(issues, line);) {
    for (const char* level : {"E:", "W:", "I:", "P:"}) EXPECT_FALSE(line.starts_with(level)) << line;
  }

  std::string entry = readFile(usr / "share/applications/tarvel-link.desktop");
  for (const char* line : {"Name=Tarvel Vero\n", "Exec=tarvel-link\n", "Icon=tarvel-link\n", "Categories=Utility;\n",
                           "StartupNotify=false\n", "X-GNOME-UsesNotifications=true\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
  EXPECT_NE(entry.find("Keywords=MyChron;kart;"), std::string::npos) << entry;

  // The record's screenshot is the menu picture of docs/images, at its size.
  std::string meta = readFile(usr / "share/metainfo/app.tarvel.vero.metainfo.xml");
  EXPECT_NE(meta.find("<id>app.tarvel.vero</id>"), std::string::npos) << meta;
  std::string png = readFile(fs::path(TARVEL_SOURCE_DIR) / "docs/images/tray-menu-found.png");
  ASSERT_GT(png.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(png[at])) << 24) |
           (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) | unsigned(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_NE(meta.find(fmt::format("<image type=\"source\" width=\"{}\" height=\"{}\">", be32(16), be32(20))),
            std::string::npos)
      << meta;
  EXPECT_NE(meta.find("tray-menu-found.png</image>"), std::string::npos) << meta;
  EXPECT_NE(meta.find("<release version=\"" + std::string(cli::version) + "\""), std::string::npos) << meta;
}

TEST_F(Package, BinaryRunsFromTheExtractedTree) {
  fs::path bin = extract() / "bin/tarvel-link";
  auto version = MustRun(bin.string(), {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, fmt::format("{}\n", cli::version));
  auto help = MustRun(bin.string(), {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // The package's binary names the guide where the package puts it.
  const std::string guide = "/usr/share/doc/tarvel-link/MYCHRON_WIFI.md.gz";
  std::string usage = cli::usageText();
  usage.replace(usage.find(cli::guidePath), cli::guidePath.size(), guide);
  EXPECT_EQ(help.out, usage);
  EXPECT_TRUE(fs::is_regular_file(tree_.Path() / guide.substr(1)));
}

TEST_F(Package, UserUnitRunsTheInstalledBinaryHeadless) {
  fs::path usr = extract();
  std::string unit = readFile(usr / "lib/systemd/user/tarvel-link.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/tarvel-link --headless\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  // Not enabled by default: nothing in the package links it into a target.
  EXPECT_FALSE(fs::exists(usr / "lib/systemd/user/default.target.wants"));

  // systemd judges the unit, pointed at the extracted binary.
  auto analyze = testsupport::run("systemd-analyze", {"--version"});
  if (!analyze || analyze->exitCode != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string local = unit;
  local.replace(local.find("/usr/bin/tarvel-link"), 20, (usr / "bin/tarvel-link").string());
  auto copy = tree_.Write("unit/tarvel-link.service", local);
  auto verified = MustRun("systemd-analyze", {"verify", "--man=no", copy.string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

TEST_F(Package, NoFileNamesTheBuildMachine) {
  fs::path usr = extract();
  std::vector<std::string> needles = {TARVEL_SOURCE_DIR, TARVEL_BUILD_DIR, packageTree.string()};
  char host[256] = {};
  // A short host name ("vm") would match unrelated bytes of the binary.
  if (::gethostname(host, sizeof host - 1) == 0 && std::string_view(host).size() >= 6) needles.push_back(host);
  for (const auto& name : filesBelow(usr)) {
    fs::path path = usr / name;
    std::string bytes = name.ends_with(".gz") ? MustRun("gzip", {"-dc", path.string()}).out : readFile(path);
    ASSERT_FALSE(bytes.empty()) << name;
    for (const auto& needle : needles) EXPECT_EQ(bytes.find(needle), std::string::npos) << name << " names " << needle;
  }
}

TEST_F(Package, InstallsAndPurgesCleanlyInAPrivateRoot) {
  TempDir root;
  fs::create_directories(root.Path() / "var/lib/dpkg/updates");
  fs::create_directories(root.Path() / "var/lib/dpkg/info");
  std::ofstream(root.Path() / "var/lib/dpkg/status").close();
  // The private root has no other packages, so the dependencies are not
  // there to check.
  std::vector<std::string> dpkg = {"--root=" + root.Path().string(), "--log=/dev/null", "--force-depends",
                                   "--force-script-chrootless"};
  auto args = dpkg;
  args.insert(args.end(), {"-i", deb_->string()});
  auto installed = MustRun("dpkg", args);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_EQ(filesBelow(root.Path() / "usr"), expectedFiles());

  args = dpkg;
  args.insert(args.end(), {"--purge", "tarvel-link"});
  auto purged = MustRun("dpkg", args);
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(root.Path() / "usr"));
}

TEST_F(Package, CmakeInstallGivesTheSameTree) {
  TempDir prefix;
  auto ran = MustRun("cmake", {"--install", packageTree.string(), "--prefix", prefix.Path().string()});
  ASSERT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_EQ(filesBelow(prefix.Path()), expectedFiles());
  // The user unit names the binary where this install put it.
  std::string unit = readFile(prefix.Path() / "lib/systemd/user/tarvel-link.service");
  EXPECT_NE(unit.find(fmt::format("\nExecStart={}/bin/tarvel-link --headless\n", prefix.Path().string())),
            std::string::npos)
      << unit;
}

}  // namespace

// ctest-labels: package
// ctest-timeout: 900
// The RPM as a Fedora user gets it: `./dev package rpm` builds it from a
// release tree beside this build (the first test to run builds it; the others
// wait on a lock and find it up to date), then rpm reads back its files,
// their marks, its Requires and its changelog, rpmlint judges it with the
// settings in rpmlint.toml, and it is installed into and erased from a
// private rpm root. Skipped where rpm and rpmlint are not installed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "cli/options.h"
#include "link/whole_file.h"
#include "support/browser.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::MustRun;
using testsupport::RunResult;
using testsupport::TempDir;

const fs::path rpmTree = fs::path(TARVEL_BUILD_DIR) / "rpm-test";

// Every file the RPM installs, below /usr, besides the binary's build-id link.
const std::set<std::string> expectedFiles = {
    "bin/tarvel-link",
    "lib/systemd/user/tarvel-link.service",
    "lib/x86_64-linux-gnu/wireshark/plugins/mychron.lua",
    "share/applications/tarvel-link.desktop",
    "share/bash-completion/completions/tarvel-link",
    "share/doc/tarvel-link/MYCHRON_WIFI.md.gz",
    "share/doc/tarvel-link/README.md.gz",
    "share/icons/hicolor/16x16/apps/tarvel-link.png",
    "share/icons/hicolor/22x22/apps/tarvel-link.png",
    "share/icons/hicolor/24x24/apps/tarvel-link.png",
    "share/icons/hicolor/32x32/apps/tarvel-link.png",
    "share/icons/hicolor/48x48/apps/tarvel-link.png",
    "share/icons/hicolor/64x64/apps/tarvel-link.png",
    "share/icons/hicolor/128x128/apps/tarvel-link.png",
    "share/icons/hicolor/256x256/apps/tarvel-link.png",
    "share/icons/hicolor/scalable/apps/tarvel-link-busy-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link-failed-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link-idle-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link-symbolic.svg",
    "share/icons/hicolor/scalable/apps/tarvel-link.svg",
    "share/licenses/tarvel-link/LICENSE",
    "share/man/man1/tarvel-link.1.gz",
    "share/metainfo/app.tarvel.vero.metainfo.xml",
    "share/zsh/site-functions/_tarvel-link",
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> lineSet(const std::string& text) {
  auto all = lines(text);
  return {all.begin(), all.end()};
}

std::set<std::string> underUsr(const std::set<std::string>& files) {
  std::set<std::string> out;
  for (const auto& f : expectedFiles) out.insert("/usr/" + f);
  for (const auto& f : files) out.insert(f);
  return out;
}

// The files (not folders) below root, relative to it, and the symbolic links.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lexically: fs::relative would follow the links.
    if (!entry.is_directory() || entry.is_symlink()) files.insert(entry.path().lexically_relative(root).string());
  }
  return files;
}

std::string machine() {
  utsname name{};
  ::uname(&name);
  return name.machine;
}

class Rpm : public ::testing::Test {
 protected:
  // Builds (or brings up to date) the package under an exclusive lock, as
  // CTest runs these test processes side by side, then holds the lock shared
  // so that no other process rebuilds it while this one reads it.
  static void SetUpTestSuite() {
    if (!testsupport::onPath("rpm") || !testsupport::onPath("rpmbuild") || !testsupport::onPath("rpmlint")) return;
    fs::create_directories(rpmTree);
    lock_ = new vero::Fd(::open((rpmTree / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(*lock_);
    ASSERT_EQ(::flock(lock_->get(), LOCK_EX), 0);
    auto built = MustRun(fs::path(TARVEL_SOURCE_DIR) / "dev", {"package", "rpm", rpmTree.string()}, 840s);
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    rpm_ = new fs::path(rpmTree / fmt::format("tarvel-link-{}-1.{}.rpm", cli::version, machine()));
    ASSERT_TRUE(fs::exists(*rpm_)) << built.out;
    ASSERT_EQ(::flock(lock_->get(), LOCK_SH), 0);
  }
  static void TearDownTestSuite() {
    delete rpm_;
    rpm_ = nullptr;
    delete lock_;
    lock_ = nullptr;
  }

  void SetUp() override {
    if (!testsupport::onPath("rpm") || !testsupport::onPath("rpmlint")) {
      const char* ci = std::getenv("CI");
      if (!ci || !*ci) GTEST_SKIP() << "rpm and rpmlint are not installed; ./dev deps installs them";
      FAIL() << "CI is set but rpm or rpmlint is missing";
    }
    if (rpm_ == nullptr) GTEST_SKIP() << "the package was not built";
  }

  // rpm -qp with the given arguments, one entry a line.
  std::string query(std::vector<std::string> args) {
    args.insert(args.begin(), "-qp");
    args.push_back(rpm_->string());
    auto ran = MustRun("rpm", args);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    return ran.out;
  }

  static fs::path* rpm_;
  static vero::Fd* lock_;
};

fs::path* Rpm::rpm_ = nullptr;
vero::Fd* Rpm::lock_ = nullptr;

// The binary's build-id link, which rpmbuild adds as Fedora's packages
// carry it, pointing at the binary.
std::string buildIdLink(const std::string& listing) {
  for (const auto& line : lines(listing)) {
    const std::string_view dir = "/usr/lib/.build-id/";
    if (line.starts_with(dir) && line.find('/', dir.size()) != std::string::npos) return line;
  }
  return {};
}

TEST_F(Rpm, HoldsTheListedFilesAndOwnsOnlyItsOwnFolders) {
  auto listed = query({"-l"});
  std::string link = buildIdLink(listed);
  ASSERT_FALSE(link.empty()) << listed;
  std::string linkDir = fs::path(link).parent_path().string();
  // rpm -qpl names files and the folders the package owns: no folder that
  // the system or the icon theme owns.
  EXPECT_EQ(lineSet(listed), underUsr({link, linkDir, "/usr/lib/.build-id", "/usr/share/doc/tarvel-link",
                                       "/usr/share/licenses/tarvel-link"}));

  // Modes and owners: the binary and folders 0755, links as links, the rest
  // 0644, all root's.
  for (const auto& line :
       lines(query({"--qf", "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\\n]"}))) {
    SCOPED_TRACE(line);
    std::string perms = line.substr(0, 10);
    std::string path = line.substr(line.rfind(' ') + 1);
    EXPECT_NE(line.find(" root:root "), std::string::npos);
    if (path == link) EXPECT_EQ(perms, "lrwxrwxrwx");
    else if (path == "/usr/bin/tarvel-link" || perms.starts_with('d')) EXPECT_EQ(perms.substr(1), "rwxr-xr-x");
    else EXPECT_EQ(perms, "-rw-r--r--");
  }
}

TEST_F(Rpm, HeaderNamesTheProjectAndRequiresComeFromTheLibraries) {
  EXPECT_EQ(query({"--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE} %{URL}\\n"}),
            fmt::format("tarvel-link {} 1 {} MIT {}\n", cli::version, machine(), TARVEL_SITE_URL));
  EXPECT_EQ(query({"--qf", "%{SUMMARY}\\n"}), "Download MyChron kart sessions over Wi-Fi for the Tarvel web app\n");
  EXPECT_NE(query({"--qf", "%{PACKAGER}\\n"}).find('@'), std::string::npos);

  // Every Requires is generated: a library soname (with its symbol
  // versions), or what rpm itself needs. libfmt is compiled in, as Fedora
  // ships another soname of it.
  auto requires_ = lineSet(query({"-R"}));
  for (const char* lib : {"libc.so.6()(64bit)", "libstdc++.so.6()(64bit)", "libsystemd.so.0()(64bit)",
                          "libpng16.so.16()(64bit)", "libz.so.1()(64bit)"}) {
    EXPECT_TRUE(requires_.contains(lib)) << lib;
  }
  if (vero::HaveInflater(vero::Inflater::IsaL)) {
    EXPECT_TRUE(requires_.contains("libisal.so.2()(64bit)"));
  }
  for (const auto& r : requires_) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(r.find(".so.") != std::string::npos || r.starts_with("rpmlib(") || r.starts_with("rtld("));
    EXPECT_EQ(r.find("libfmt"), std::string::npos);
    EXPECT_EQ(r.find("libpcap"), std::string::npos);  // captures are written without it
  }
}

TEST_F(Rpm, LicenceDocsAndChangelogAreMarked) {
  EXPECT_EQ(query({"-L"}), "/usr/share/licenses/tarvel-link/LICENSE\n");
  EXPECT_EQ(lineSet(query({"-d"})),
            (std::set<std::string>{"/usr/share/doc/tarvel-link/MYCHRON_WIFI.md.gz",
                                   "/usr/share/doc/tarvel-link/README.md.gz", "/usr/share/man/man1/tarvel-link.1.gz"}));
  std::string changelog = query({"--changelog"});
  EXPECT_TRUE(changelog.starts_with("* Mon Dec 21 2026 ")) << changelog;
  EXPECT_NE(changelog.find(fmt::format("> - {}-1\n- ", cli::version)), std::string::npos) << changelog;
  EXPECT_EQ(query({"--qf", "%{BUILDTIME}\\n"}), "1797811200\n");
}

TEST_F(Rpm, RpmlintFindsNoErrors) {
  auto ran = MustRun(
      "rpmlint", {"-c", (fs::path(TARVEL_SOURCE_DIR) / "tests/package/rpmlint.toml").string(), rpm_->string()}, 300s);
  // Warnings are shown in the test's output; errors fail it.
  std::cout << ran.out;
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  for (const auto& line : lines(ran.out)) EXPECT_EQ(line.find(": E: "), std::string::npos) << line;
  EXPECT_NE(ran.out.find(" 0 errors, "), std::string::npos) << ran.out;
}

TEST_F(Rpm, InstallsVerifiesAndErasesInAPrivateRoot) {
  TempDir root;
  // The private root has no other packages, so the dependencies are not
  // there to check, and no shell to run scriptlets with (there are none).
  const std::vector<std::string> rpm = {"--root",       root.Path().string(), "--dbpath",
                                        "/var/lib/rpm", "--nodeps",           "--noscripts"};
  auto args = rpm;
  args.insert(args.end(), {"-i", rpm_->string()});
  auto installed = MustRun("rpm", args);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

  std::set<std::string> want;
  for (const auto& f : expectedFiles) want.insert("usr/" + f);
  std::string link = buildIdLink(query({"-l"}));
  want.insert(link.substr(1));
  std::set<std::string> got;
  for (const auto& f : filesBelow(root.Path())) {
    if (!f.starts_with("var/lib/rpm/")) got.insert(f);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(fs::read_symlink(root.Path() / link.substr(1)), "../../../../usr/bin/tarvel-link");

  // The database knows it, and every file is as the package says.
  auto known = MustRun("rpm", {"--root", root.Path().string(), "--dbpath", "/var/lib/rpm", "-q", "tarvel-link"});
  EXPECT_EQ(known.out, fmt::format("tarvel-link-{}-1.{}\n", cli::version, machine()));
  auto verified = MustRun(
      "rpm", {"--root", root.Path().string(), "--dbpath", "/var/lib/rpm", "-V", "--nodeps", "tarvel-link"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "");

  // The installed binary runs (with its {fmt} compiled in).
  auto version = MustRun((root.Path() / "usr/bin/tarvel-link").string(), {"--version"});
  EXPECT_EQ(version.out, fmt::format("{}\n", cli::version));

  args = rpm;
  args.insert(args.end(), {"-e", "tarvel-link"});
  auto erased = MustRun("rpm", args);
  ASSERT_EQ(erased.exitCode, 0) << erased.out << erased.err;
  for (const auto& f : filesBelow(root.Path())) {
    EXPECT_TRUE(f.starts_with("var/lib/rpm/")) << f << " is left after erasing";
  }
}

}  // namespace

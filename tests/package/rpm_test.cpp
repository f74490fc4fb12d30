// ctest-labels: package
// ctest-timeout: 900
// The Fedora package: packaging/rpm/tarvel-link.spec as rpmspec and rpmlint
// read it, the source package that `./dev package srpm` makes, and a full
// rebuild of that source package on this machine (`./dev package rpm`, in a
// private rpm root, without the unit tests that the rest of this suite runs;
// the first test to run builds it, the others wait on a lock and find it up
// to date). The rebuilt package's files must be what `cmake --install` put
// in the build root, marked as Fedora marks them, and it installs into and
// erases from a private rpm root. Skipped where rpm and rpmlint are not
// installed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
using testsupport::TempDir;

const fs::path rpmTree = fs::path(TARVEL_BUILD_DIR) / "rpm-test";
const fs::path spec = fs::path(TARVEL_SOURCE_DIR) / "packaging/rpm/tarvel-link.spec";
const fs::path lintSettings = fs::path(TARVEL_SOURCE_DIR) / "tests/package/rpmlint.toml";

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

// The files (not folders) below root as absolute paths inside it, and the
// symbolic links.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lexically: fs::relative would follow the links.
    if (!entry.is_directory() || entry.is_symlink()) files.insert("/" + entry.path().lexically_relative(root).string());
  }
  return files;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string machine() {
  utsname name{};
  ::uname(&name);
  return name.machine;
}

bool haveRpmTools() {
  return testsupport::onPath("rpm") && testsupport::onPath("rpmbuild") && testsupport::onPath("rpmspec") &&
         testsupport::onPath("rpmlint");
}

// Skips where the tools are missing, except on CI.
#define REQUIRE_RPM_TOOLS()                                                                                     \
  do {                                                                                                          \
    if (!haveRpmTools()) {                                                                                      \
      const char* ci = std::getenv("CI");                                                                       \
      if (!ci || !*ci) GTEST_SKIP() << "rpm, rpmbuild and rpmlint are not installed; ./dev deps installs them"; \
      FAIL() << "CI is set but rpm, rpmbuild or rpmlint is missing";                                            \
    }                                                                                                           \
  } while (false)

// The spec file as Fedora's tools read it, before anything is built.
TEST(RpmSpec, ParsesWithTheProjectsVersionAndFedorasNames) {
  REQUIRE_RPM_TOOLS();
  auto parsed = MustRun("rpmspec", {"--parse", spec.string()});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  // Fedora's guidelines leave these out; the changelog is there.
  for (const char* tag : {"Group:", "BuildRoot:", "Packager:", "Vendor:"}) {
    for (const auto& line : lines(parsed.out)) EXPECT_FALSE(line.starts_with(tag)) << line;
  }
  EXPECT_NE(parsed.out.find("\n%changelog\n* "), std::string::npos);

  auto header = MustRun("rpmspec", {"-q", "--srpm", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{LICENSE}\\n", "--undefine",
                                    "dist", spec.string()});
  EXPECT_EQ(header.out, fmt::format("tarvel-link {} 1 MIT\n", cli::version));

  // The weak dependencies, in Fedora's names.
  auto weak = MustRun("rpmspec", {"-q", "--qf", "[R %{RECOMMENDNAME}\\n][S %{SUGGESTNAME}\\n]", spec.string()});
  EXPECT_EQ(lineSet(weak.out), (std::set<std::string>{"R (dbus-broker or dbus-daemon)", "R desktop-notification-daemon",
                                                      "R xdg-utils", "S (zenity or kdialog)"}));

  // Fedora's BuildRequires names, ISA-L's only where Fedora builds it, the
  // test libraries only with the tests.
  const std::set<std::string> always = {
      "cmake",        "ninja-build",   "gcc-c++", "pkgconfig", "fmt-devel",          "json-devel", "zlib-devel",
      "libpng-devel", "systemd-devel", "scdoc",   "gettext",   "desktop-file-utils", "appstream"};
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    std::set<std::string> more;
  } cases[] = {
      {"x86_64", {}, {"isa-l-devel", "gtest-devel", "gmock-devel"}},
      {"aarch64", {}, {"isa-l-devel", "gtest-devel", "gmock-devel"}},
      {"s390x", {}, {"gtest-devel", "gmock-devel"}},
      {"x86_64", {"--without", "check"}, {"isa-l-devel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.extra.empty() ? "" : " without check"));
    std::vector<std::string> args = {"--target", c.target, "-q", "--buildrequires"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(spec.string());
    auto requires_ = MustRun("rpmspec", args);
    ASSERT_EQ(requires_.exitCode, 0) << requires_.err;
    std::set<std::string> want = always;
    want.insert(c.more.begin(), c.more.end());
    EXPECT_EQ(lineSet(requires_.out), want);
  }
}

class Rpm : public ::testing::Test {
 protected:
  // Builds the packages under an exclusive lock, as CTest runs these test
  // processes side by side, unless they were built from the same source tree
  // already, then holds the lock shared so that no other process rebuilds
  // them while this one reads them. The build root is kept (--noclean) to
  // hold the package against it.
  // A fatal failure here would make GoogleTest skip the suite's tests, so
  // what went wrong is kept for SetUp to fail each test with.
  static void SetUpTestSuite() {
    if (!haveRpmTools()) return;
    if (std::string failed = build(); !failed.empty()) buildError_ = new std::string(std::move(failed));
  }
  static std::string build() {
    fs::create_directories(rpmTree);
    lock_ = new vero::Fd(::open((rpmTree / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!*lock_ || ::flock(lock_->get(), LOCK_EX) != 0) return "cannot lock " + (rpmTree / ".lock").string();
    std::string tree = sourceTree();
    if (tree.empty()) return "git names no source tree";
    const fs::path stamp = rpmTree / ".built-from";
    if (readFile(stamp) != tree) {
      fs::remove(stamp);
      fs::remove_all(rpmTree / "BUILDROOT");
      auto built = MustRun(fs::path(TARVEL_SOURCE_DIR) / "dev",
                           {"package", "rpm", rpmTree.string(), "--without", "check", "--noclean"}, 840s);
      if (built.exitCode != 0) return "./dev package rpm failed:\n" + built.out + built.err;
      std::ofstream(stamp) << tree;
    }
    srpm_ = new fs::path(rpmTree / fmt::format("tarvel-link-{}-1.src.rpm", cli::version));
    rpm_ = new fs::path(rpmTree / fmt::format("tarvel-link-{}-1.{}.rpm", cli::version, machine()));
    if (!fs::exists(*srpm_) || !fs::exists(*rpm_)) return "no " + srpm_->string() + " or " + rpm_->string();
    if (::flock(lock_->get(), LOCK_SH) != 0) return "cannot share the lock";
    return {};
  }
  static void TearDownTestSuite() {
    delete rpm_;
    rpm_ = nullptr;
    delete srpm_;
    srpm_ = nullptr;
    delete lock_;
    lock_ = nullptr;
    delete buildError_;
    buildError_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_RPM_TOOLS();
    ASSERT_EQ(buildError_, nullptr) << *buildError_;
  }

  // The tracked source tree as it stands, as git names it: what
  // `./dev package srpm` puts in the tarball.
  static std::string sourceTree() {
    auto trimmed = [](std::string text) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    };
    std::string made = trimmed(MustRun("git", {"-C", TARVEL_SOURCE_DIR, "stash", "create"}).out);
    return trimmed(
        MustRun("git", {"-C", TARVEL_SOURCE_DIR, "rev-parse", (made.empty() ? "HEAD" : made) + "^{tree}"}).out);
  }

  // rpm -qp with the given arguments on the package, one entry a line.
  static std::string query(const fs::path& package, std::vector<std::string> args) {
    args.insert(args.begin(), "-qp");
    args.push_back(package.string());
    auto ran = MustRun("rpm", args);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    return ran.out;
  }
  std::string query(std::vector<std::string> args) { return query(*rpm_, std::move(args)); }

  static fs::path* srpm_;
  static fs::path* rpm_;
  static vero::Fd* lock_;
  static std::string* buildError_;
};

fs::path* Rpm::srpm_ = nullptr;
fs::path* Rpm::rpm_ = nullptr;
vero::Fd* Rpm::lock_ = nullptr;
std::string* Rpm::buildError_ = nullptr;

// The binary's build-id link, which rpmbuild adds as Fedora's packages
// carry it, pointing at the binary.
std::string buildIdLink(const std::string& listing) {
  for (const auto& line : lines(listing)) {
    const std::string_view dir = "/usr/lib/.build-id/";
    if (line.starts_with(dir) && line.find('/', dir.size()) != std::string::npos) return line;
  }
  return {};
}

TEST_F(Rpm, SourcePackageHoldsTheSpecAndTheTarball) {
  EXPECT_EQ(lineSet(query(*srpm_, {"-l"})),
            (std::set<std::string>{"tarvel-link.spec", fmt::format("tarvel-link-{}.tar.gz", cli::version)}));
  // The tarball: the tracked source tree under one folder named after the
  // release, with nothing built in it.
  auto listed = MustRun("tar", {"-tzf", (rpmTree / fmt::format("tarvel-link-{}.tar.gz", cli::version)).string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string top = fmt::format("tarvel-link-{}/", cli::version);
  auto entries = lineSet(listed.out);
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.starts_with(top)) << entry;
    EXPECT_FALSE(entry.starts_with(top + "build")) << entry;
  }
  for (const char* wanted : {"CMakeLists.txt", "LICENSE", "packaging/rpm/tarvel-link.spec", "src/cli/main.cpp"})
    EXPECT_TRUE(entries.contains(top + wanted)) << wanted;
}

TEST_F(Rpm, RpmlintFindsNoErrorsInTheSpecOrTheSourcePackage) {
  for (const fs::path& file : {spec, *srpm_}) {
    SCOPED_TRACE(file.string());
    auto ran = MustRun("rpmlint", {"-c", lintSettings.string(), file.string()}, 300s);
    // Warnings are shown in the test's output; errors fail it.
    std::cout << ran.out;
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
    for (const auto& line : lines(ran.out)) EXPECT_EQ(line.find(": E: "), std::string::npos) << line;
    EXPECT_NE(ran.out.find(" 0 errors, "), std::string::npos) << ran.out;
  }
}

// The spec's %files and the install rules never drift apart: the package
// holds exactly what `cmake --install` put in the build root (rpmbuild adds
// the build-id link), and owns no folder but its own and the two Wireshark
// folders it shares with Wireshark.
TEST_F(Rpm, HoldsWhatTheInstallPutInPlaceAndOwnsOnlyItsFolders) {
  fs::path buildRoot = rpmTree / "BUILDROOT" / fmt::format("tarvel-link-{}-1.{}", cli::version, machine());
  ASSERT_TRUE(fs::is_directory(buildRoot)) << buildRoot;
  auto listed = lineSet(query({"-l"}));
  std::string link = buildIdLink(query({"-l"}));
  ASSERT_FALSE(link.empty());
  std::set<std::string> installed = filesBelow(buildRoot);
  installed.insert(link);

  std::set<std::string> files, folders;
  for (const auto& line : lines(query({"--qf", "[%{FILEMODES:perms} %{FILENAMES}\\n]"}))) {
    (line.starts_with('d') ? folders : files).insert(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(files, installed);
  std::string linkDir = fs::path(link).parent_path().string();
  EXPECT_EQ(folders, (std::set<std::string>{"/usr/lib/.build-id", linkDir, "/usr/share/doc/tarvel-link",
                                            "/usr/share/licenses/tarvel-link", "/usr/lib64/wireshark",
                                            "/usr/lib64/wireshark/plugins"}));
  // Fedora's places: the dissector where its Wireshark reads plugins, the
  // zsh completion in site-functions.
  EXPECT_TRUE(listed.contains("/usr/lib64/wireshark/plugins/mychron.lua"));
  EXPECT_TRUE(listed.contains("/usr/share/zsh/site-functions/_tarvel-link"));
  EXPECT_TRUE(listed.contains("/usr/lib/systemd/user/tarvel-link.service"));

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

TEST_F(Rpm, HeaderWeakDependenciesAndRequiresFromTheLibraries) {
  EXPECT_EQ(query({"--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE} %{URL}\\n"}),
            fmt::format("tarvel-link {} 1 {} MIT {}\n", cli::version, machine(), TARVEL_SITE_URL));
  EXPECT_EQ(query({"--qf", "%{SUMMARY}\\n"}), "Download MyChron kart sessions over Wi-Fi for the Tarvel web app\n");
  EXPECT_EQ(query({"--qf", "%{SOURCERPM}\\n"}), fmt::format("tarvel-link-{}-1.src.rpm\n", cli::version));
  EXPECT_EQ(lineSet(query({"--recommends"})),
            (std::set<std::string>{"(dbus-broker or dbus-daemon)", "desktop-notification-daemon", "xdg-utils"}));
  EXPECT_EQ(query({"--suggests"}), "(zenity or kdialog)\n");

  // Every Requires is generated (a library soname with its symbol versions,
  // or what rpm itself needs) but the icons' folders.
  auto requires_ = lineSet(query({"-R"}));
  for (const char* wanted : {"hicolor-icon-theme", "libc.so.6()(64bit)", "libstdc++.so.6()(64bit)",
                             "libsystemd.so.0()(64bit)", "libpng16.so.16()(64bit)", "libz.so.1()(64bit)"}) {
    EXPECT_TRUE(requires_.contains(wanted)) << wanted;
  }
  if (vero::HaveInflater(vero::Inflater::IsaL)) {
    EXPECT_TRUE(requires_.contains("libisal.so.2()(64bit)"));
  }
  for (const auto& r : requires_) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(r == "hicolor-icon-theme" || r.find(".so.") != std::string::npos || r.starts_with("rpmlib(") ||
                r.starts_with("rtld("));
    EXPECT_EQ(r.find("libpcap"), std::string::npos);  // captures are written without it
  }
}

TEST_F(Rpm, LicenceDocsUncompressedAndChangelog) {
  EXPECT_EQ(query({"-L"}), "/usr/share/licenses/tarvel-link/LICENSE\n");
  EXPECT_EQ(lineSet(query({"-d"})),
            (std::set<std::string>{"/usr/share/doc/tarvel-link/MYCHRON_WIFI.md", "/usr/share/doc/tarvel-link/README.md",
                                   "/usr/share/man/man1/tarvel-link.1.gz"}));
  std::string changelog = query({"--changelog"});
  EXPECT_TRUE(changelog.starts_with("* Mon Dec 21 2026 ")) << changelog;
  EXPECT_NE(changelog.find(fmt::format("> - {}-1\n- ", cli::version)), std::string::npos) << changelog;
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
  for (const auto& line : lines(query({"--qf", "[%{FILEMODES:perms} %{FILENAMES}\\n]"}))) {
    if (!line.starts_with('d')) want.insert(line.substr(line.find(' ') + 1));
  }
  std::set<std::string> got;
  for (const auto& f : filesBelow(root.Path())) {
    if (!f.starts_with("/var/lib/rpm/")) got.insert(f);
  }
  EXPECT_EQ(got, want);
  std::string link = buildIdLink(query({"-l"}));
  EXPECT_EQ(fs::read_symlink(root.Path() / link.substr(1)), "../../../../usr/bin/tarvel-link");

  // The database knows it, and every file is as the package says.
  auto known = MustRun("rpm", {"--root", root.Path().string(), "--dbpath", "/var/lib/rpm", "-q", "tarvel-link"});
  EXPECT_EQ(known.out, fmt::format("tarvel-link-{}-1.{}\n", cli::version, machine()));
  auto verified = MustRun(
      "rpm", {"--root", root.Path().string(), "--dbpath", "/var/lib/rpm", "-V", "--nodeps", "tarvel-link"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "");

  // The installed binary runs, and names the guide where the package put it.
  auto version = MustRun((root.Path() / "usr/bin/tarvel-link").string(), {"--version"});
  EXPECT_EQ(version.out, fmt::format("{}\n", cli::version));
  auto help = MustRun((root.Path() / "usr/bin/tarvel-link").string(), {"--help"});
  EXPECT_NE((help.out + help.err).find("/usr/share/doc/tarvel-link/MYCHRON_WIFI.md"), std::string::npos);
  EXPECT_EQ((help.out + help.err).find("MYCHRON_WIFI.md.gz"), std::string::npos);

  args = rpm;
  args.insert(args.end(), {"-e", "tarvel-link"});
  auto erased = MustRun("rpm", args);
  ASSERT_EQ(erased.exitCode, 0) << erased.out << erased.err;
  for (const auto& f : filesBelow(root.Path())) {
    EXPECT_TRUE(f.starts_with("/var/lib/rpm/")) << f << " is left after erasing";
  }
}

}  // namespace

// ctest-labels: package
// ctest-timeout: 900
// A build from source as the README gives it (cmake -G Ninja with the Release
// type, then cmake --build, no options): it makes the program and what is
// installed beside it and nothing else, g++ prints no warning, the zsh
// completion is installed where zsh looks under the prefix chosen, the
// dissector where that system's Wireshark reads plugins (or not at all),
// and the licence in place of a Debian package's copyright and changelog.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunResult;
using testsupport::TempDir;

// A user's shell does not carry our build's flags.
testsupport::RunOptions userEnvironment(std::chrono::milliseconds timeout) {
  testsupport::RunOptions options;
  options.unset = {"CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR", "CMAKE_BUILD_TYPE"};
  options.timeout = timeout;
  return options;
}

RunResult mustRun(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return testsupport::MustRun(program, args, userEnvironment(timeout));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Configures a fresh tree from the source as the README says, with extra
// arguments; false when cmake fails.
bool configure(const fs::path& tree, std::vector<std::string> extra = {}, RunResult* result = nullptr,
               std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> args = {"-S",    TARVEL_SOURCE_DIR,           "-B", tree.string(), "-G",
                                   "Ninja", "-DCMAKE_BUILD_TYPE=Release"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto options = userEnvironment(300s);
  options.env = std::move(env);
  auto ran = testsupport::MustRun("cmake", args, options);
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  if (result) *result = ran;
  return ran.exitCode == 0;
}

TEST(UserBuild, MakesTheProgramOnlyWithoutAWarning) {
  TempDir tree;
  ASSERT_TRUE(configure(tree.Path()));

  auto targets = mustRun("ninja", {"-C", tree.Path().string(), "-t", "targets", "all"}, 60s);
  ASSERT_EQ(targets.exitCode, 0) << targets.err;
  EXPECT_NE(targets.out.find("src/cli/tarvel-link:"), std::string::npos) << targets.out;
  for (const char* unwanted : {"_test:", "_bench:", "tarvel-mychron-sim:", "tarvel-soak:", "_fuzz:"}) {
    EXPECT_EQ(targets.out.find(unwanted), std::string::npos) << unwanted << " is built by default";
  }

  int jobs = int(std::clamp(std::thread::hardware_concurrency(), 1u, 6u));
  auto built = mustRun("cmake", {"--build", tree.Path().string(), "-j", std::to_string(jobs)}, 840s);
  ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
  std::string printed = built.out + built.err;
  std::string lower = printed;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  EXPECT_EQ(lower.find("warning"), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(tree.Path() / "src/cli/tarvel-link"));
}

// Where the configured tree installs the file named (as the install rule
// ends its name), as the rule says: relative to the prefix, or absolute;
// empty when no rule installs it.
std::string installDestination(const fs::path& tree, const std::string& file) {
  std::istringstream rules(readFile(tree / "data/cmake_install.cmake"));
  const std::string key = "DESTINATION \"";
  const std::string prefix = "${CMAKE_INSTALL_PREFIX}/";
  for (std::string line; std::getline(rules, line);) {
    if (line.find("/" + file + "\"") == std::string::npos) continue;
    auto at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    std::string folder = line.substr(at, line.find('"', at) - at);
    return folder.starts_with(prefix) ? folder.substr(prefix.size()) : folder;
  }
  return {};
}

std::string zshCompletionDestination(const fs::path& tree) { return installDestination(tree, "_tarvel-link"); }

// The folders a plain zsh searches for completion functions.
std::vector<std::string> zshFpath() {
  auto ran = testsupport::run("zsh", {"-f", "-c", "print -l -- $fpath"});
  if (!ran || ran->exitCode != 0) return {};
  std::vector<std::string> out;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST(UserBuild, ZshCompletionGoesWhereZshLooks) {
  struct Case {
    std::string prefix, folder;
    bool zshLooks;  // Debian's zsh has it on its fpath
  } cases[] = {
      {"/usr", "share/zsh/vendor-completions", true},
      {"/usr/local", "share/zsh/site-functions", true},
      {"/opt/tarvel", "share/zsh/site-functions", false},
  };
  auto fpath = zshFpath();
  for (const auto& c : cases) {
    TempDir tree;
    ASSERT_TRUE(configure(tree.Path(), {"-DCMAKE_INSTALL_PREFIX=" + c.prefix}));
    EXPECT_EQ(zshCompletionDestination(tree.Path()), c.folder) << c.prefix;
    if (fpath.empty() || !c.zshLooks) continue;
    auto full = c.prefix + "/" + c.folder;
    EXPECT_NE(std::ranges::find(fpath, full), fpath.end()) << full << " is not on zsh's fpath";
  }
}

// Wireshark reads Lua plugins from its plugin folder and the folders below
// it; a source build asks Wireshark's pkg-config file for that folder (here
// a stand-in file, as libwireshark-dev need not be installed) and leaves the
// dissector out, saying so, where there is none. Outside a Debian package
// the licence goes to share/licenses, and neither Debian's copyright nor its
// changelog is installed.
TEST(UserBuild, DissectorGoesWhereWiresharkReadsPluginsAndTheLicenceToLicenses) {
  TempDir pc;
  pc.Write("wireshark.pc",
           "prefix=/usr\nlibdir=${prefix}/lib64\nplugindir=${libdir}/wireshark/plugins/4.2\n"
           "Name: Wireshark\nDescription: network packet dissection library\nVersion: 4.2.0\n");
  // pkg-config's own search path without any Wireshark file in it (the
  // libraries the build needs are found there), and with the stand-in first.
  std::string pcPath = testsupport::MustRun("pkg-config", {"--variable", "pc_path", "pkg-config"}).out;
  while (!pcPath.empty() && pcPath.back() == '\n') pcPath.pop_back();
  std::string without;
  for (std::size_t at = 0; at <= pcPath.size();) {
    std::size_t end = std::min(pcPath.find(':', at), pcPath.size());
    std::string folder = pcPath.substr(at, end - at);
    if (!folder.empty() && !fs::exists(fs::path(folder) / "wireshark.pc"))
      without += (without.empty() ? "" : ":") + folder;
    at = end + 1;
  }
  std::string with = pc.Path().string() + ":" + without;
  struct Case {
    std::string name, pkgConfigPath;
    std::vector<std::string> extra;
    std::string dissector;  // where mychron.lua goes, empty: not installed
  } cases[] = {
      {"with Wireshark's pkg-config", with, {}, "/usr/lib64/wireshark/plugins/4.2"},
      {"without it", without, {}, ""},
      {"named folder", without, {"-DTARVEL_WIRESHARK_PLUGIN_DIR=lib/wireshark/plugins"}, "lib/wireshark/plugins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    RunResult ran;
    ASSERT_TRUE(
        configure(tree.Path(), c.extra, &ran, {{"PKG_CONFIG_LIBDIR", c.pkgConfigPath}, {"PKG_CONFIG_PATH", ""}}));
    EXPECT_EQ(installDestination(tree.Path(), "mychron.lua"), c.dissector);
    bool told = ran.out.find("the MyChron dissector is not installed") != std::string::npos;
    EXPECT_EQ(told, c.dissector.empty()) << ran.out;
    EXPECT_EQ(installDestination(tree.Path(), "LICENSE"), "share/licenses/tarvel-link");
    EXPECT_EQ(installDestination(tree.Path(), "copyright"), "");
    EXPECT_EQ(installDestination(tree.Path(), "changelog.gz"), "");
  }
}

}  // namespace

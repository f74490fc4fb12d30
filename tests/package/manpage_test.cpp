// The manual page as built: man renders it without warnings, and it names
// every command and option of the usage text and every DUZIROR_EVED_
// variable that the configuration reads (and no other).
#include <filesystem>
#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path manPage = fs::path(TARVEL_BUILD_DIR) / "data" / "tarvel-link.1";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page as man shows it; wide enough that no word is hyphenated.
std::string rendered(const std::string& width, std::string* warnings = nullptr) {
  testsupport::RunOptions options;
  options.env = {{"MANWIDTH", width}};
  options.timeout = 60s;
  auto ran = testsupport::run("man", {"--warnings", "-l", manPage.string()}, options);
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  if (warnings) *warnings = ran->err;
  return ran->out;
}

// The words of text that begin with prefix, each running on over the
// characters that allowed accepts.
template <typename Allowed>
std::set<std::string> wordsStarting(const std::string& text, const std::string& prefix, Allowed allowed) {
  std::set<std::string> found;
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    if (at > 0 && allowed(text[at - 1])) continue;  // inside a longer word
    auto end = at + prefix.size();
    while (end < text.size() && allowed(text[end])) ++end;
    if (end > at + prefix.size()) found.insert(text.substr(at, end - at));
  }
  return found;
}

bool optionChar(char c) { return std::islower(static_cast<unsigned char>(c)) || c == '-'; }
bool variableChar(char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '_'; }

// "-v", "--verbose" and the like: option words of the usage text.
std::set<std::string> optionsOf(const std::string& usage) {
  std::set<std::string> options;
  for (const auto& word : wordsStarting(usage, "-", optionChar)) {
    bool isLong = word.starts_with("--");
    if ((isLong && word.size() > 2) || (!isLong && word.size() == 2)) options.insert(word);
  }
  return options;
}

std::set<std::string> commandsOf(const std::string& usage) {
  std::set<std::string> commands;
  for (const auto& word : wordsStarting(usage, "tarvel-link ", [](char c) { return std::islower(c) != 0; })) {
    commands.insert(word.substr(std::string("tarvel-link ").size()));
  }
  return commands;
}

std::set<std::string> variablesOf(const std::string& text) { return wordsStarting(text, "DUZIROR_EVED_", variableChar); }

TEST(ManPage, RendersWithoutWarnings) {
  ASSERT_TRUE(fs::exists(manPage)) << manPage;
  std::string warnings;
  std::string text = rendered("80", &warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_NE(text.find("tarvel-link - download MyChron sessions"), std::string::npos) << text;
}

TEST(ManPage, NamesEveryCommandAndOptionOfTheUsage) {
  std::string usage = cli::usageText();
  auto options = optionsOf(usage);
  auto commands = commandsOf(usage);
  ASSERT_EQ(options, (std::set<std::string>{"--device", "--json", "--port", "--verbose", "--version", "-o", "-v"}));
  ASSERT_EQ(commands, (std::set<std::string>{"diagnose", "get", "list", "serve"}));
  std::string text = rendered("1000");
  auto documented = optionsOf(text);
  for (const auto& option : options) EXPECT_TRUE(documented.contains(option)) << option;
  for (const auto& command : commands) {
    EXPECT_NE(text.find("tarvel-link " + command), std::string::npos) << command;
  }
}

TEST(ManPage, NamesEveryOptionOfTheHeadlessUsage) {
  auto options = optionsOf(cli::headlessUsageText());
  ASSERT_TRUE(options.contains("--save-each-time"));
  auto documented = optionsOf(rendered("1000"));
  for (const auto& option : options) EXPECT_TRUE(documented.contains(option)) << option;
}

TEST(ManPage, DocumentsTheVariablesTheConfigurationReads) {
  auto read = variablesOf(readFile(fs::path(TARVEL_SOURCE_DIR) / "src/base/config.cpp"));
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(variablesOf(rendered("1000")), read);
}

}  // namespace

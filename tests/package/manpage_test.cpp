// The manual page as built: man renders it without warnings, and it names
// every command and option of the usage text, documents every option the
// parser reads (the hidden headless ones too) and the headless mode's lines,
// names the installed guide, and lists every DUZIROR_EVED_ variable that the
// configuration reads (and no other).
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/state.h"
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

std::set<std::string> variablesOf(const std::string& text) {
  return wordsStarting(text, "DUZIROR_EVED_", variableChar);
}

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
  ASSERT_EQ(options,
            (std::set<std::string>{"--capture", "--device", "--json", "--port", "--verbose", "--version", "-o", "-v"}));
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

// The part of the rendered page under one heading.
std::string section(const std::string& text, const std::string& heading) {
  auto at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  // Headings start in the first column; everything else is indented.
  auto end = at + heading.size() + 2;
  while (end < text.size() && !(text[end - 1] == '\n' && std::isupper(static_cast<unsigned char>(text[end])))) ++end;
  return text.substr(at, end - at);
}

TEST(ManPage, DocumentsEveryOptionTheParserReads) {
  // The option words that the parser compares its arguments with: quoted
  // literals such as "--save-new-to" in its source.
  std::string source = readFile(fs::path(TARVEL_SOURCE_DIR) / "src/cli/options.cpp");
  std::set<std::string> read;
  for (const auto& word : wordsStarting(source, "\"-", optionChar)) {
    if (source.find(word + "\"") != std::string::npos) read.insert(word.substr(1) + " ");
  }
  read = optionsOf(fmt::format("{}", fmt::join(read, "")));
  ASSERT_TRUE(read.contains("--headless") && read.contains("--save-new-to") && read.contains("-o")) << read.size();
  std::string options = section(rendered("1000"), "OPTIONS");
  ASSERT_FALSE(options.empty());
  auto documented = optionsOf(options);
  for (const auto& option : read) EXPECT_TRUE(documented.contains(option)) << option << " is not under OPTIONS";
}

TEST(ManPage, DocumentsTheHeadlessModeAndTheGuide) {
  std::string text = rendered("1000");
  std::string headless = section(text, "HEADLESS MODE");
  ASSERT_FALSE(headless.empty()) << text;
  for (const char* line : {"ready:", "state:", "save:", "note:", "SIGUSR1", "SIGINT", "SIGTERM", "--save-new-to"}) {
    EXPECT_NE(headless.find(line), std::string::npos) << line;
  }
  // Every label a state line can carry.
  for (int p = int(app::Phase::Starting); p <= int(app::Phase::Downloading); ++p) {
    std::string tag(app::Tag(app::Phase(p)));
    EXPECT_NE(headless.find(tag), std::string::npos) << tag;
  }
  // The guide where the install puts it, as --help names it.
  EXPECT_NE(text.find(std::string(cli::guidePath)), std::string::npos) << cli::guidePath;
  EXPECT_EQ(text.find("@"), std::string::npos) << "a placeholder was left unfilled";
}

TEST(ManPage, DocumentsTheVariablesTheConfigurationReads) {
  auto read = variablesOf(readFile(fs::path(TARVEL_SOURCE_DIR) / "src/base/config.cpp"));
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(variablesOf(rendered("1000")), read);
}

}  // namespace

// Shell completion: the bash function is run in a real bash on typed lines
// and must offer the commands, the options each command reads, folders after
// -o and "all" for get; whatever it offers, the option parser must accept.
// The zsh function is checked for syntax and for the same rule on the
// options it names.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/options.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Words = std::set<std::string>;

const fs::path completionDir = fs::path(TARVEL_SOURCE_DIR) / "data" / "completion";

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// What the bash completion offers for the typed words, the last one being
// the word under the cursor.
Words offered(const std::vector<std::string>& typed, const fs::path& cwd = {}) {
  std::string words = "tarvel-link";
  for (const auto& w : typed) words += " " + quoted(w);
  std::string script = fmt::format(
      "source {}; COMP_WORDS=({}); COMP_CWORD={}; COMP_LINE=\"${{COMP_WORDS[*]}}\"; _tarvel_link; "
      "printf '%s\\n' \"${{COMPREPLY[@]}}\"",
      quoted((completionDir / "tarvel-link.bash").string()), words, typed.size());
  testsupport::RunOptions options;
  options.cwd = cwd;
  auto ran = testsupport::run("bash", {"--norc", "--noprofile", "-c", script}, options);
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  EXPECT_EQ(ran->err, "");
  Words out;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

bool takesValue(const std::string& option) {
  return option == "--device" || option == "-o" || option == "--output" || option == "--port" ||
         option == "--capture";
}

// The parser accepts the option after the words before it (a value is added
// when the option takes one).
void expectAccepted(std::vector<std::string> before, const std::string& option) {
  before.push_back(option);
  if (takesValue(option)) before.push_back(option == "--port" ? "47815" : "x");
  auto parsed = cli::parseArgs(before, vero::DefaultConfig());
  bool wrongUse = !parsed && parsed.error().code == 2;
  EXPECT_FALSE(wrongUse) << option << ": " << (parsed ? "" : parsed.error().text);
}

TEST(BashCompletion, OffersTheCommandsFirst) {
  EXPECT_EQ(offered({""}), (Words{"diagnose", "get", "help", "list", "serve"}));
  EXPECT_EQ(offered({"d"}), (Words{"diagnose"}));
  // After a global option the command word is still the next one.
  EXPECT_EQ(offered({"--device", "127.0.0.1", "l"}), (Words{"list"}));
}

TEST(BashCompletion, OffersWhatEachCommandReads) {
  struct Case {
    std::vector<std::string> typed;
    Words want;
  } cases[] = {
      {{"-"}, {"--device", "-v", "--verbose", "--capture", "--version", "-h", "--help"}},
      {{"list", "-"}, {"--device", "-v", "--verbose", "--capture", "--json"}},
      {{"get", "-"}, {"--device", "-v", "--verbose", "--capture", "-o", "--output"}},
      {{"diagnose", "--"}, {"--device", "--verbose", "--capture", "--output"}},
      {{"serve", "--p"}, {"--port"}},
      {{"get", ""}, {"all"}},
      {{"get", "-o", "/tmp", "a"}, {"all"}},
      {{"get", "all", ""}, {}},
      {{"list", ""}, {}},
      {{"serve", "--port", ""}, {}},
      {{"--device", ""}, {}},
      {{"list", "--capture", "a.pcap", "--j"}, {"--json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(c.typed), c.want) << fmt::format("{}", fmt::join(c.typed, " "));
}

TEST(BashCompletion, OffersFoldersAfterOutput) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "sessions");
  dir.write("notes.txt", "not a folder");
  EXPECT_EQ(offered({"get", "all", "-o", ""}, dir.path()), (Words{"sessions"}));
  EXPECT_EQ(offered({"diagnose", "--output", "s"}, dir.path()), (Words{"sessions"}));
}

TEST(BashCompletion, EverythingOfferedIsAccepted) {
  Words seen;
  for (const std::vector<std::string>& before :
       {std::vector<std::string>{}, {"list"}, {"get", "all"}, {"diagnose"}, {"serve"}}) {
    auto typed = before;
    typed.push_back("-");
    for (const auto& option : offered(typed)) {
      expectAccepted(before, option);
      seen.insert(option);
    }
  }
  // And every option of the usage text is offered somewhere.
  for (const char* option :
       {"--device", "-o", "--output", "--port", "--json", "-v", "--verbose", "--capture", "--version"}) {
    EXPECT_TRUE(seen.contains(option)) << option;
  }
}

TEST(ZshCompletion, ParsesAndNamesOnlyAcceptedOptions) {
  fs::path script = completionDir / "_tarvel-link";
  auto syntax = testsupport::run("zsh", {"-n", script.string()});
  if (!syntax) GTEST_SKIP() << "zsh is not installed; ./dev deps installs it";
  EXPECT_EQ(syntax->exitCode, 0) << syntax->err;

  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  // Options of the _arguments specs: '--json[...]', '(- *)--version[...]'
  // and brace lists such as {-o,--output}'[...]'.
  Words named;
  auto oneOf = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  for (std::size_t at = body.find('-'); at != std::string::npos; at = body.find('-', at + 1)) {
    if (at == 0 || !oneOf(body[at - 1], "'{,)")) continue;
    std::size_t end = at + 1;
    while (end < body.size() && (std::islower(static_cast<unsigned char>(body[end])) || body[end] == '-')) ++end;
    if (end == body.size() || !oneOf(body[end], "[,}")) continue;
    std::string word = body.substr(at, end - at);
    bool isLong = word.starts_with("--");
    if ((isLong && word.size() > 2) || (!isLong && word.size() == 2)) named.insert(word);
  }
  EXPECT_EQ(named, (Words{"--device", "-v", "--verbose", "--capture", "--version", "-h", "--help", "-o", "--output",
                          "--json", "--port"}));
  for (const auto& option : named) expectAccepted({}, option);
}

}  // namespace

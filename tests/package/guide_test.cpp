// The Wi-Fi guide read against the program: the menu entries, questions,
// network names and log words it quotes are the program's own, and the
// report file it names has the form the connection check gives its reports.
// g++ 12 warns, falsely, that the std::function inside <regex>'s automaton
// states may be used uninitialized when they are moved (it shows in the
// sanitizers' builds); nothing of ours is concerned.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/config.h"
#include "check/diagnose.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const fs::path source = TARVEL_SOURCE_DIR;

std::string guide() { return readFile(source / "docs/MYCHRON_WIFI.md"); }

// The guide's text with its line breaks and list indents folded into single
// spaces, so that a phrase may be wrapped.
std::string folded(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

TEST(Guide, QuotesTheProgramsOwnWords) {
  struct Case {
    std::string phrase;  // as the guide has it
    std::string file;    // where the program has it
    std::string there;   // as the program has it, when it differs
  } cases[] = {
      {"Save New Sessions to Downloads", "src/tray/tray.cpp", ""},
      {"Check the Connection…", "src/tray/tray.cpp", "Check the Connection\\u2026"},
      {"Start at Login", "src/tray/tray.cpp", ""},
      {"Start Tarvel Vero by itself when you log in?", "src/tray/actions.cpp", ""},
      {"AppIndicator extension", "src/tray/tray.cpp", ""},
      {"AiM-MYC5-", "src/base/wording.cpp", ""},
      {"MyChron5 ID", "src/base/wording.cpp", ""},
      {"Downloads > MyChron", "src/store/folder.cpp", ""},
      {"KB/s", "src/link/transfer.cpp", ""},
  };
  std::string text = folded(guide());
  for (const auto& c : cases) {
    EXPECT_NE(text.find(c.phrase), std::string::npos) << "the guide lost " << c.phrase;
    std::string code = readFile(source / c.file);
    EXPECT_NE(code.find(c.there.empty() ? c.phrase : c.there), std::string::npos) << c.file << " lost " << c.phrase;
  }
}

TEST(Guide, NamesTheReportAsTheCheckSavesIt) {
  std::smatch example;
  std::string text = guide();
  ASSERT_TRUE(std::regex_search(text, example, std::regex(R"(`([a-z-]+)(\d{8})-(\d{6})\.txt`)"))) << "no report name";

  testsupport::TempDir dir;
  vero::Diagnose check = vero::NewDiagnose(vero::DefaultConfig());
  auto saved = check.SaveReport(dir.Path(), std::chrono::system_clock::now());
  ASSERT_TRUE(saved) << saved.error().Error();
  std::string name = saved->filename().string();
  // Same prefix, then the local date and time of the check as digits.
  EXPECT_TRUE(std::regex_match(name, std::regex(example[1].str() + R"(\d{8}-\d{6}(-\d+)?\.txt)"))) << name;
  EXPECT_EQ(saved->parent_path(), dir.Path());
}

}  // namespace

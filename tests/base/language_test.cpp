// The translated texts: what Tr, TrN and the Downloads words do with a
// catalog (one made here with msgfmt, holding a broken translation too), and
// the shipped catalogs: complete, and every translation keeping its text's
// placeholders, the logger's own words and the list's columns.
// g++ 12 warns, falsely, that the std::function inside <regex>'s automaton
// states may be used uninitialized when they are moved (it shows in the
// sanitizers' builds); nothing of ours is concerned.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "base/language.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/neterr.h"
#include "store/folder.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// ---- reading a .po file ----

struct Entry {
  std::string msgid, plural;
  std::vector<std::string> msgstr;  // one per plural form
  bool fuzzy = false;
};

std::string unquote(std::string_view line) {
  auto open = line.find('"');
  auto close = line.rfind('"');
  std::string out;
  for (auto i = open + 1; i < close; ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    char c = line[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

std::vector<Entry> readCatalog(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Entry> entries;
  Entry current;
  std::string* field = nullptr;
  bool fuzzyNext = false;
  auto flush = [&] {
    if (!current.msgid.empty() || !current.msgstr.empty()) entries.push_back(current);
    current = Entry{};
    field = nullptr;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#,") && line.find("fuzzy") != std::string::npos) fuzzyNext = true;
    if (line.starts_with("msgid ")) {
      flush();
      current.fuzzy = fuzzyNext;
      fuzzyNext = false;
      field = &current.msgid;
    } else if (line.starts_with("msgid_plural ")) {
      field = &current.plural;
    } else if (line.starts_with("msgstr")) {
      current.msgstr.emplace_back();
      field = &current.msgstr.back();
    } else if (!line.starts_with("\"")) {
      continue;
    }
    if (field) *field += unquote(line);
  }
  flush();
  return entries;
}

// The {fmt} fields of a text: "{}" counted, "{N}" by number.
std::vector<std::string> fields(const std::string& text) {
  static const std::regex field(R"(\{[0-9]*\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

// Whether translated fills the same fields as msgid: as many "{}" in the
// same order, or "{0}".."{N-1}" each once, in any order.
bool sameFields(const std::string& msgid, const std::string& translated) {
  auto want = fields(msgid), got = fields(translated);
  if (got == want) return true;
  std::vector<std::string> numbered;
  for (std::size_t i = 0; i < want.size(); ++i) numbered.push_back("{" + std::to_string(i) + "}");
  std::ranges::sort(got);
  std::ranges::sort(numbered);
  return got == numbered;
}

std::vector<std::string> languages() {
  std::ifstream in(fs::path(TARVEL_SOURCE_DIR) / "po" / "LINGUAS");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// ---- a catalog made for the test ----

class WithCatalog : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("xx.po",
               "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
               "\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n"
               "msgid \"Open Log\"\nmsgstr \"Apri il registro\"\n\n"
               "msgid \"Saved {} new session to {}.\"\nmsgid_plural \"Saved {} new sessions to {}.\"\n"
               "msgstr[0] \"Salvata {} nuova sessione in {}.\"\nmsgstr[1] \"In {1}: {0} sessioni.\"\n\n"
               // A translation whose field does not exist: the English text is used.
               "msgid \"MyChron found at {}\"\nmsgstr \"MyChron trovato su {3}\"\n\n"
               "msgid \"Downloads > MyChron\"\nmsgstr \"Scaricati > MyChron\"\n");
    fs::create_directories(dir_.Path() / "xx" / "LC_MESSAGES");
    testsupport::MustRun(
        "msgfmt",
        {"-o", (dir_.Path() / "xx" / "LC_MESSAGES" / "tarvel-link.mo").string(), (dir_.Path() / "xx.po").string()},
        testsupport::RunOptions{});
    ::setenv("TARVEL_LOCALEDIR", dir_.Path().c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("LANGUAGE", "xx", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }
  void TearDown() override {
    vero::KeepEnglish();
    std::setlocale(LC_ALL, "C");
  }

  testsupport::TempDir dir_;
};

TEST_F(WithCatalog, TextsArePassedThroughUntilTranslatingStartsAndAfterKeepEnglish) {
  const char* english = "Open Log";
  EXPECT_EQ(_(english), english) << "the same pointer, not a copy";
  vero::StartTranslating();
  EXPECT_EQ(vero::LocaleFolder(), dir_.Path().string());
  EXPECT_STREQ(_("Open Log"), "Apri il registro");
  EXPECT_STREQ(_("Quit Tarvel Vero"), "Quit Tarvel Vero") << "a text without a translation";
  EXPECT_STREQ(_(""), "") << "never the catalog's header";
  vero::KeepEnglish();
  EXPECT_STREQ(_("Open Log"), "Open Log");
}

TEST_F(WithCatalog, FormattedTextsTakeTheTranslationOrFallBackToEnglish) {
  vero::StartTranslating();
  EXPECT_EQ(vero::TrN("Saved {} new session to {}.", "Saved {} new sessions to {}.", 1, 1, "X"),
            "Salvata 1 nuova sessione in X.");
  EXPECT_EQ(vero::TrN("Saved {} new session to {}.", "Saved {} new sessions to {}.", 4, 4, "X"), "In X: 4 sessioni.")
      << "numbered fields may change the order";
  EXPECT_EQ(vero::Tr("MyChron found at {}", "127.0.0.1"), "MyChron found at 127.0.0.1")
      << "a translation that cannot be formatted";
  EXPECT_EQ(vero::Tr("{} of {}", "1 KB", "2 KB"), "1 KB of 2 KB");
  vero::KeepEnglish();
  EXPECT_EQ(vero::TrN("Saved {} new session to {}.", "Saved {} new sessions to {}.", 4, 4, "X"),
            "Saved 4 new sessions to X.");
}

TEST_F(WithCatalog, TheDownloadsWordsNameTheUsersOwnFolderOnceTranslated) {
  std::map<std::string, std::string> env{{"HOME", "/home/pilota"}, {"XDG_CONFIG_HOME", (dir_.Path() / "cfg").string()}};
  vero::EnvLookup lookup = [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  dir_.Write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n");
  EXPECT_EQ(vero::DownloadsWords(lookup), "Downloads > MyChron") << "English names the folder as it always did";
  vero::StartTranslating();
  EXPECT_EQ(vero::DownloadsWords(lookup), "Scaricati > MyChron");
  dir_.Write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");  // folders left in English
  EXPECT_EQ(vero::DownloadsWords(lookup), "Downloads > MyChron");
}

TEST_F(WithCatalog, TheSystemsErrorWordsInTheLinksMessagesStayEnglish) {
  // They reach the page's JSON and the log; the C library has catalogs of
  // its own for them.
  ::setenv("LANGUAGE", "it", 1);
  vero::StartTranslating();
  if (std::string(std::strerror(ECONNREFUSED)) == "Connection refused")
    GTEST_SKIP() << "the C library's Italian messages are not installed";
  EXPECT_EQ(vero::osErrorText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(vero::osErrorText(ENETUNREACH), "network is unreachable");
}

// ---- the shipped catalogs ----

TEST(Catalogs, AreCompleteWithNoFuzzyEntry) {
  ASSERT_FALSE(languages().empty());
  for (const auto& lang : languages()) {
    SCOPED_TRACE(lang);
    auto po = fs::path(TARVEL_SOURCE_DIR) / "po" / (lang + ".po");
    auto checked = testsupport::MustRun("msgfmt", {"--check", "--statistics", "-o", "/dev/null", po.string()},
                                        testsupport::RunOptions{});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_THAT(checked.err, testing::MatchesRegex("[0-9]+ translated messages\\.\n")) << checked.err;
    // Every text of the template is in the catalog.
    auto compared = testsupport::MustRun(
        "msgcmp", {po.string(), (fs::path(TARVEL_SOURCE_DIR) / "po" / "tarvel-link.pot").string()},
        testsupport::RunOptions{});
    EXPECT_EQ(compared.exitCode, 0) << compared.err;
  }
}

TEST(Catalogs, TranslationsKeepPlaceholdersTheLoggersWordsAndTheColumns) {
  // Words that are shown as the logger, the other programs or the command
  // line spell them, whatever the language.
  const std::vector<std::string> kept = {"Menu > Wi-Fi",  "AUTO",     " ON",       "AiM-MYC5-",
                                         "Race Studio",   "MyChron",  "Tarvel",    "tarvel-link",
                                         "--save-new-to", "--device", "127.0.0.1", "FAIL"};
  const std::string header = "Name          Date        Time      Laps  Best       Size";
  auto columnStarts = [](const std::string& line) {
    std::vector<std::size_t> starts;
    // Counted in code points: the headings may hold accented letters.
    std::size_t column = 0;
    bool inWord = false;
    for (unsigned char c : line) {
      if ((c & 0xC0) == 0x80) continue;
      if (c != ' ' && !inWord) starts.push_back(column);
      inWord = c != ' ';
      ++column;
    }
    return starts;
  };
  for (const auto& lang : languages()) {
    SCOPED_TRACE(lang);
    auto entries = readCatalog(fs::path(TARVEL_SOURCE_DIR) / "po" / (lang + ".po"));
    ASSERT_GT(entries.size(), 50u);
    for (const auto& e : entries) {
      if (e.msgid.empty()) continue;  // the header
      EXPECT_FALSE(e.fuzzy) << e.msgid;
      for (std::size_t form = 0; form < e.msgstr.size(); ++form) {
        const std::string& text = e.msgstr[form];
        const std::string& source = form > 0 && !e.plural.empty() ? e.plural : e.msgid;
        EXPECT_FALSE(text.empty()) << e.msgid;
        EXPECT_TRUE(sameFields(source, text)) << source << "\n  became\n" << text;
        for (const auto& word : kept) {
          if (source.find(word) != std::string::npos) {
            EXPECT_THAT(text, HasSubstr(word)) << source;
          }
        }
        EXPECT_EQ(source.ends_with('\n'), text.ends_with('\n')) << source;
      }
      if (e.msgid == header) {
        EXPECT_EQ(columnStarts(e.msgstr.at(0)), columnStarts(header)) << e.msgstr.at(0);
      }
    }
  }
}

}  // namespace

// The layer check of the lint (tools/lint/layers.py): the tree follows the
// layer table of docs/HACKING.md, and a copy with an include that points the
// wrong way, or a table with a row it has not seen, is judged by the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MustRun;
using testsupport::TempDir;

// Runs the layer check as a separate python3 process and judges it by its exit code and printed
// text. One test points it at the checkout itself; the others build a TreeCopy, plant a change in
// it and run the same script on the copy, so the checkout is not written to. The exit codes
// expected are 0 for a tree that follows the table, 1 for one that breaks it and 2 for a table
// that cannot be read.
const fs::path source = TARVEL_SOURCE_DIR;
// The script comes from the checkout even when it judges a copy; the tree to judge is its
// argument.
const std::string script = (source / "tools" / "lint" / "layers.py").string();

// A path that cannot be opened gives an empty string, which Replace then reports as text not
// found.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the checkout's src/ and docs/HACKING.md, which is all the check reads.
struct TreeCopy {
  TempDir dir;
  TreeCopy() {
    fs::copy(source / "src", dir.Path() / "src", fs::copy_options::recursive);
    fs::create_directories(dir.Path() / "docs");
    fs::copy_file(source / "docs" / "HACKING.md", dir.Path() / "docs" / "HACKING.md");
  }
  // The stream is a temporary, closed at the end of the statement, so a script started next reads
  // the added text.
  void Append(const fs::path& relative, const std::string& text) const {
    std::ofstream(dir.Path() / relative, std::ios::app) << text;
  }
  void Replace(const fs::path& relative, const std::string& from, const std::string& to) const {
    std::string text = readFile(dir.Path() / relative);
    auto at = text.find(from);
    // A fatal check returns from this function only, before anything is written, so the copy keeps
    // its old text and the calling test goes on to its own checks.
    ASSERT_NE(at, std::string::npos) << from << " not in " << relative;
    text.replace(at, from.size(), to);
    dir.Write(relative, text);
  }
};

TEST(Layers, TheTreeFollowsTheTable) {
  auto r = MustRun("python3", {script, source.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Layers, AnIncludeAgainstTheTableIsNamedWithTheRule) {
  struct Case {
    const char* what;
    const char* file;
    const char* include;
    const char* sentence;  // what the report must say
  };
  const Case cases[] = {
      {"upwards", "src/base/log.cpp", "link/socket.h",
       "src/base/log.cpp:LINE: includes \"link/socket.h\", but the layer table of docs/HACKING.md says base links "
       "nothing of ours"},
      {"sideways", "src/store/folder.cpp", "bridge/server.h",
       "src/store/folder.cpp:LINE: includes \"bridge/server.h\", but the layer table of docs/HACKING.md says store "
       "links link"},
      {"a header beyond the ones a link allows", "src/systray/model.cpp", "base/log.h",
       "src/systray/model.cpp:LINE: includes \"base/log.h\", but the layer table of docs/HACKING.md says systray "
       "links bus, base (only base/fd.h, base/thread.h)"},
      {"a folder the table does not know", "src/link/socket.cpp", "nowhere/thing.h",
       "src/link/socket.cpp:LINE: includes \"nowhere/thing.h\", but nowhere is not a folder of the layer table"},
  };
  for (const auto& c : cases) {
    TreeCopy tree;
    const std::string planted = readFile(tree.dir.Path() / c.file);
    const int line = int(std::count(planted.begin(), planted.end(), '\n')) + 1;
    tree.Append(c.file, std::string("#include \"") + c.include + "\"\n");
    auto r = MustRun("python3", {script, tree.dir.Path().string()});
    std::string want = c.sentence;
    want.replace(want.find("LINE"), 4, std::to_string(line));
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.out << r.err;
    // The whole output is compared, so the planted include must be the only thing reported.
    EXPECT_EQ(r.out, want + "\n") << c.what;
  }
}

TEST(Layers, ANewRowAndANewFolderAreReadFromTheTable) {
  TreeCopy tree;
  // A folder of sd-bus holders that systray links, written as a new row.
  fs::create_directories(tree.dir.Path() / "src" / "sdbus");
  tree.dir.Write("src/sdbus/holders.h", "#pragma once\n#include \"base/fd.h\"\n");
  tree.Append("src/systray/model.cpp", "#include \"sdbus/holders.h\"\n");
  // The text replaced is only the front of the systray row; its remaining cells stay and end the
  // second new row.
  tree.Replace("docs/HACKING.md", "| `systray` (systray) | bus, base (only `base/fd.h` and `base/thread.h`) |",
               "| `sdbus` (sdbus) | base | sd-bus (libsystemd) |\n"
               "| `systray` (systray) | bus, base (only `base/fd.h` and `base/thread.h`), sdbus (the holders) |");
  auto r = MustRun("python3", {script, tree.dir.Path().string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Without the row the new folder is named as missing from the table.
  TreeCopy bare;
  fs::create_directories(bare.dir.Path() / "src" / "sdbus");
  bare.dir.Write("src/sdbus/holders.h", "#pragma once\n");
  auto missing = MustRun("python3", {script, bare.dir.Path().string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("src/sdbus/ is not in the layer table of docs/HACKING.md"), std::string::npos)
      << missing.out;
}

TEST(Layers, ATableItCannotReadIsAnErrorNotAPass) {
  TreeCopy tree;
  // Only the heading changes and the rows stay, so the exit code 2 comes from the missing section.
  tree.Replace("docs/HACKING.md", "## Layers", "## Levels");
  auto r = MustRun("python3", {script, tree.dir.Path().string()});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("no \"## Layers\" section"), std::string::npos) << r.err;
}

}  // namespace

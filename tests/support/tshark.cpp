// tshark as the tests run it.
#include "support/tshark.h"

#include <cstdlib>
#include <sstream>

#include "support/process.h"

namespace testsupport {

// Finds tshark in the folders of PATH and runs it on a capture, giving back its standard output
// split into lines. haveTshark answers the question tests ask before they call tsharkFields.
bool haveTshark() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    // With an error_code a folder that can't be read counts as one without tshark instead of
    // throwing.
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "tshark", ec)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> tsharkFields(const std::filesystem::path& file,
                                                     const std::vector<std::string>& fields,
                                                     const std::vector<std::string>& extra) {
  static const TempDir noPlugins;
  std::vector<std::string> args = {
      "-n", "-X", "lua_script:" + std::string(TARVEL_SOURCE_DIR) + "/data/wireshark/mychron.lua", "-r", file.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-T", "fields", "-E", "separator=|"});
  // Each field takes its own -e, so {"a", "b"} gives rows such as "1|2".
  for (const auto& f : fields) args.insert(args.end(), {"-e", f});
  RunOptions ro;
  ro.env = {{"WIRESHARK_PLUGIN_DIR", noPlugins.Path().string()},
            {"WIRESHARK_CONFIG_DIR", noPlugins.Path().string()},
            {"HOME", noPlugins.Path().string()}};
  auto ran = run("tshark", args, ro);
  // A run that succeeds without printing anything gives an empty list, which is not the same as
  // nullopt.
  if (!ran || ran->exitCode != 0) return std::nullopt;
  std::vector<std::string> rows;
  std::stringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

}  // namespace testsupport

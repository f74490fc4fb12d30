// The command line: the parsed options, the parser, the usage text, the ways
// of ending the process with a message, and the dispatch to the modes.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/language.h"

namespace cli {

inline constexpr std::string_view version = TARVEL_VERSION;
inline constexpr int defaultPort = 47815;
// The exit code of a command whose work was done but whose --capture could
// not be written to the end.
inline constexpr int captureIncomplete = 3;
// Where the install puts the Wi-Fi guide, under the prefix the build was
// configured with.
inline constexpr std::string_view guidePath = TARVEL_GUIDE_PATH;
// What this build passes to WordsFor wherever it chooses words.
inline constexpr std::string_view platform = "linux";

struct Options {
  vero::Config config;
  std::vector<std::string> positional;  // the first one is the command word
  std::string outputDir;
  bool json = false;
  int port = defaultPort;
  bool headless = false;
  std::string saveNewTo;
  bool saveEachTime = false;  // with saveNewTo: save at every new appearance, not once
  bool joinWifi = false;      // headless, with saveNewTo: join each logger's network that appears
  std::string capture;        // --capture FILE: a wire capture of the logger link
  // --device and --port as given (the last of each), for the tray's
  // start-at-login entry; empty when not given.
  std::string deviceGiven;
  std::string portGiven;
};

// Why parsing ends the process: help and version (code 0, text for standard
// output) or a wrong use (code 2, message for standard error, no newline).
struct ExitRequest {
  int code = 0;
  std::string text;
  bool toStdout = false;

  bool operator==(const ExitRequest&) const = default;
};

// Walks args (without the program's name) from left to right, starting from
// config; stops at the first problem. Turns on vero::Verbose for -v.
std::expected<Options, ExitRequest> parseArgs(std::span<const std::string> args, vero::Config config);

// parseArgs on the environment's configuration; ends the process on help,
// version or a wrong use.
Options parse(std::span<const std::string> args);

std::string usageText();
// The usage of the hidden headless mode, for --help after --headless.
std::string headlessUsageText();

// Writes text to standard output at once. A write that fails is remembered:
// the process then ends with code 1 and says why (see exitProcess).
void writeOut(std::string_view text);

// Flushes standard output and ends the process without running the
// destructors of statics, which threads still running may be using. Output
// that could not be written turns a code 0 into 1, with a message; a capture
// that stopped early turns it into captureIncomplete.
[[noreturn]] void exitProcess(int code);

// Writes message and a newline to standard error and ends the process.
[[noreturn]] void failText(int code, std::string_view message);

template <typename... Args>
[[noreturn]] void fail(int code, fmt::format_string<Args...> format, Args&&... args) {
  failText(code, vero::Tr(format, std::forward<Args>(args)...));
}

// A write to a closed socket or pipe then fails with an error instead of
// ending the process.
void ignoreBrokenPipes();

// With --capture, creates its file (never over another: the next free "-2"
// name) and puts it into the config; ends the process when it cannot.
void openCapture(Options& opts);

// The entry point: parse, choose the words, hand over to the mode.
int main(int argc, char** argv);

}  // namespace cli

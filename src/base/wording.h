// The advice words: what the computer is called, how to run the check, what
// to do about the Wi-Fi, worded for the platform and for how the program was
// started (tray app or command line). One record is in force for the process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vero {

struct Words {
  std::string Diagnose;
  std::string Runner;
  std::string Machine;
  std::string Serve;
  std::string App;
  std::string NoRoute;
  std::vector<std::string> JoinWiFi;
  std::vector<std::string> ManualAddress;
  std::vector<std::string> Blocked;
  std::string Browser;

  bool operator==(const Words&) const = default;
};

// "linux", "windows", anything else for macOS; app picks the tray flavour.
Words WordsFor(std::string_view platform, bool app);
// Replaces the words in force; called during start-up, before other threads.
void SetWording(Words words);
// The words in force: the command-line flavour for Linux until SetWording.
const Words& ActiveWords();

// The first byte in upper case.
std::string Capitalize(std::string_view text);

// "Linux, " and PRETTY_NAME of the first os-release file that has one, or "Linux".
std::string OSDescription();
std::string OSDescription(const std::vector<std::filesystem::path>& files);

}  // namespace vero

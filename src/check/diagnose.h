// The connection check: a numbered walk from this computer's network to a
// test download (network address, keepalive, TCP connection and HELLO, the
// session list, one session file), written as a plain-text report that the
// user can send back. It carries on past findings that do not block the next
// step, stops with advice at the first one that does, and ends with a
// one-line verdict.
//
// The check drives its own keepalive and device connection rather than the
// MyChron client, so that the report can show what each layer saw. Both
// exist only while Run is going and are released on every way out of it.
// One thread uses a Diagnose; Run blocks for as long as the network steps take.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/config.h"
#include "base/result.h"
#include "base/wording.h"
#include "link/netaddr.h"

namespace vero {

class DeviceConnection;
struct SessionInfo;

// A step's outcome; written as a four-character status word so that the
// texts after it line up.
enum class StepStatus { Passed, Failed, Noted };

// "OK  ", "FAIL" or "NOTE".
std::string_view statusWord(StepStatus status);
// passed for true, failed for false.
StepStatus okIf(bool condition);
// "chunk" for 1, "chunks" otherwise.
std::string_view chunkWord(std::int64_t n);

class Diagnose {
 public:
  vero::Config Config;
  // The report so far, one entry per line, without line ends.
  std::vector<std::string> Lines;
  // Also write each line and a newline to standard output as it is added.
  bool Echo = true;

  // What the check reads of this computer, replaceable so that a report can
  // be made for a fixed network, system and moment.
  std::function<std::vector<LocalAddress>()> addresses = localIPv4Addresses;
  std::function<std::string()> osDescription = [] { return OSDescription(); };
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // How long the probe waits for each of its three keepalives; tests shorten it.
  Duration probeWait = std::chrono::seconds(1);

  // Runs the whole check once, appending to Lines. True when it reached its
  // end (findings along the way included), false when it stopped at a step.
  bool Run();
  // The last line that begins "Result:", or "Result: see the report.".
  std::string Verdict() const;
  // Whether the last Run reached its end: the verdict says everything works.
  // Callers decide on this, never on the verdict's words.
  bool Passed() const { return passed_; }
  // Opens the check's capture in folder (made when missing), named as the
  // report saved there for the same time will be, with ".pcap"; Run then
  // writes every byte exchanged with the logger into it, and the report's
  // last lines name both files. Call before Run.
  std::expected<void, SystemError> CaptureBeside(const std::filesystem::path& folder,
                                                 std::chrono::system_clock::time_point time);
  // Writes the report, named after time in local time, into folder (made
  // with its parents when missing), beside the capture when CaptureBeside
  // opened one there; gives the file's path. A name that is taken (by a
  // report or a capture) gets the next free "-2", "-3", ... suffix: no file
  // is replaced.
  std::expected<std::filesystem::path, SystemError> SaveReport(const std::filesystem::path& folder,
                                                               std::chrono::system_clock::time_point time) const;

 private:
  template <typename... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    addLine(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void detail(fmt::format_string<Args...> format, Args&&... args) {
    addLine("        " + fmt::format(format, std::forward<Args>(args)...));
  }
  void addLine(std::string line);
  void step(int number, std::string_view title, StepStatus status, std::string_view text);
  // Adds the verdict for the step the check stopped at ("" when it did not).
  bool finish(std::string_view stoppedAt);
  // The report's last lines with a capture: the files to send back.
  void sendBack();

  void opening();
  // Step 1; true when an interface on the logger's network was found.
  bool checkNetwork();
  void checkKeepalive();
  // Steps 3 to 6 over conn; the check's result.
  bool checkDevice(DeviceConnection& conn, bool onNetwork);
  // Step 5: the listed sessions, or the check's result when it ended there.
  std::optional<bool> checkList(DeviceConnection& conn, std::vector<SessionInfo>& sessions);
  // Step 6 on the smallest listed session.
  bool testDownload(DeviceConnection& conn, const std::vector<SessionInfo>& sessions);

  // The first step that failed but let the check go on; only step 1 sets it.
  std::string failedStep_;
  // Set by finish: the check reached its end.
  bool passed_ = false;
  // The base name CaptureBeside gave the capture, for the report beside it.
  std::filesystem::path reserved_;
};

// The name of a check's files in folder for time, without extension:
// "duziror-eved-diagnose-YYYYMMDD-HHMMSS" in local time, with "-2", "-3" ...
// after it while a report or a capture of that name is there already.
std::filesystem::path reportBase(const std::filesystem::path& folder, std::chrono::system_clock::time_point time);

// A check of config with Echo on and no lines yet.
Diagnose NewDiagnose(vero::Config config);

}  // namespace vero

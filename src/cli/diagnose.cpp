// The diagnose command: runs the connection check with every line echoed to
// the terminal, saves the report into the output folder (Downloads > MyChron
// by default) and ends with 0 when the check passed, 1 when it stopped. A
// report that cannot be saved is said so on standard output and does not
// change the exit code.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "check/diagnose.h"
#include "cli/commands.h"
#include "cli/report.h"

namespace cli {

void diagnose(const Options& opts) {
  Options withCapture = opts;
  openCapture(withCapture);
  vero::Diagnose check = vero::NewDiagnose(withCapture.config);
  // The report and the capture beside it are named after the same moment.
  const auto when = std::chrono::system_clock::now();
  if (!check.Config.Capture) (void)check.CaptureBeside(folder(opts), when);
  const bool passed = check.Run();
  auto saved = check.SaveReport(folder(opts), when);
  if (saved) {
    writeOut(vero::Tr("\nReport saved to {}. Send that file back if anything above says FAIL.\n", saved->string()));
  } else {
    writeOut(vero::Tr("\nCould not save the report ({}); copy the text above instead.\n", saved.error().Error()));
  }
  exitProcess(passed ? 0 : 1);
}

}  // namespace cli

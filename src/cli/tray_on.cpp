// The hand-over to the tray application.
//
// The process ends through exitProcess: threads that show a dialog or a
// notification may still run, and static destructors must not pull the log
// or the bus out from under them.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "desktop/desktop.h"
#include "tray/tray.h"

namespace cli {

void runTray(const Options& opts) {
  // Start at Login starts the tray again as it was started now.
  std::vector<std::string> again;
  if (!opts.deviceGiven.empty()) again.insert(again.end(), {"--device", opts.deviceGiven});
  if (!opts.portGiven.empty()) again.insert(again.end(), {"--port", opts.portGiven});
  desktop::SetLoginArguments(std::move(again));
  exitProcess(tray::Run(opts.port, opts.config));
}

}  // namespace cli

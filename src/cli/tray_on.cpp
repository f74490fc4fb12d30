// The hand-over to the tray application.
//
// The process ends with _Exit after flushing: threads that show a dialog or
// a notification may still run, and static destructors must not pull the
// log or the bus out from under them.
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "tray/tray.h"

namespace cli {

void runTray(const options& opts) {
  int code = tray::Run(opts.port, opts.config);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace cli

// The hand-over to the tray application.
//
// The process ends through exitProcess: threads that show a dialog or a
// notification may still run, and static destructors must not pull the log
// or the bus out from under them.
#include "cli/commands.h"
#include "tray/tray.h"

namespace cli {

void runTray(const Options& opts) { exitProcess(tray::Run(opts.port, opts.config)); }

}  // namespace cli

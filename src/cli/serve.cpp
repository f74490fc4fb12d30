// The serve command: the browser bridge alone, in the foreground of a
// terminal, until the process is interrupted (Ctrl-C ends it through the
// signal's default action; nothing is installed for it here). The accept
// loop runs on its own thread; the main thread only waits.
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>

#include "base/wording.h"
#include "bridge/server.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "gate/gate.h"
#include "link/netwatch.h"

namespace cli {

void serve(const Options& opts) {
  // The status route reads this computer's addresses from the watcher's
  // cached list, never from the interfaces on each request.
  vero::LoggerGate gate(opts.config);
  vero::NetworkWatcher network;
  gate.FollowNetwork(network);
  network.Start();
  vero::BridgeServer server(opts.port, gate);
  // The running line only once the port is ours: Start listens before the
  // accept loop begins on its own thread.
  if (auto started = server.Start(); !started) reportFailure(started.error());
  const auto& words = vero::ActiveWords();
  writeOut(
      vero::Tr("Tarvel Vero is running on {} only (http://127.0.0.1:{}).\n"
               "Keep this window open. In {}, with Tarvel already open, join the MyChron's Wi-Fi,\n"
               "then choose Download from MyChron (WiFi). Press Ctrl-C here to stop.\n",
               _(words.Machine.c_str()), server.Port, _(words.Browser.c_str())));
  for (;;) ::pause();  // until a signal's default action ends the process
}

}  // namespace cli

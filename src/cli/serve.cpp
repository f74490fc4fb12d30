// The serve command: the browser bridge alone, in the foreground of a
// terminal, until the process is interrupted (Ctrl-C ends it through the
// signal's default action; nothing is installed for it here).
#include <fmt/format.h>

#include <cstdio>

#include "base/wording.h"
#include "bridge/server.h"
#include "cli/commands.h"
#include "cli/report.h"

namespace cli {

void serve(const options& opts) {
  vero::BridgeServer server(opts.port, opts.config);
  const auto& words = vero::ActiveWords();
  writeOut(fmt::format(
      "Tarvel Vero is running on {} only (http://127.0.0.1:{}).\n"
      "Keep this window open. In {}, with Tarvel already open, join the MyChron's Wi-Fi,\n"
      "then choose Download from MyChron (WiFi). Press Ctrl-C here to stop.\n",
      words.Machine, server.Port, words.Browser));
  if (auto ran = server.Run(); !ran) reportFailure(ran.error());
}

}  // namespace cli

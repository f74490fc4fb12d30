// The serve command (not in this build yet).
#include "cli/commands.h"

namespace cli {

void serve(const options&) { fail(1, "This command is not available in this build yet."); }

}  // namespace cli

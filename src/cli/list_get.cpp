// The list and get commands (not in this build yet).
#include "cli/commands.h"

namespace cli {

void list(const options&) { fail(1, "This command is not available in this build yet."); }

void get(const options&) { fail(1, "This command is not available in this build yet."); }

}  // namespace cli

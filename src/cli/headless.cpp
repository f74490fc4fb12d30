// The hidden headless mode (not in this build yet).
#include <unistd.h>

#include <string_view>

#include "cli/commands.h"

namespace cli {

int runHeadless(const options&) {
  constexpr std::string_view message = "This command is not available in this build yet.\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, message.data(), message.size());
  return 1;
}

}  // namespace cli

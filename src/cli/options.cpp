// Placeholder until the command line lands.
#include "cli/options.h"

namespace cli {

int main(int, char**) { return 0; }

}  // namespace cli

// The names of the loggers' networks.
#include "app/networks.h"

namespace app {

bool IsLoggerNetwork(std::string_view name) {
  for (auto prefix : loggerNetworkPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace app

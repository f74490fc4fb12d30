// The failures of bus calls in words.
#include "bus/bus.h"

#include <cstring>

namespace bus {

CallError CallError::FromErrno(std::string_view what, int r) {
  return {r, std::string(what) + ": " + std::strerror(-r)};
}

CallError CallError::FromCall(int r, const BusError& error) {
  if (error.IsSet() && *error.Description()) return {r, error.Description()};
  return {r, std::strerror(-r)};
}

}  // namespace bus

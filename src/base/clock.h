// Elapsed time on the steady clock, as the progress and report lines show it.
#pragma once

#include <chrono>

namespace vero {

// Seconds from then until now, with a fraction.
inline double SecondsSince(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

}  // namespace vero

// Naming the calling thread through pthread_setname_np.
#include "base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace vero {

void NameThread(std::string_view name) {
  // pthread_setname_np refuses a name longer than 15 bytes outright.
  std::string cut(name.substr(0, std::min<std::size_t>(name.size(), 15)));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace vero

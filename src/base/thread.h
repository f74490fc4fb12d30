// Names for the program's threads, so that top -H, gdb and /proc show which
// part of the program a thread belongs to.
#pragma once

#include <string_view>

namespace vero {

// Names the calling thread; the kernel keeps 15 bytes, so a longer name is
// cut to its first 15.
void NameThread(std::string_view name);

}  // namespace vero

// The connection to the session bus that each D-Bus call of the desktop
// services opens for itself: sd-bus connections belong to one thread, and
// these calls come from many. The owning handles are the bus library's.
#pragma once

#include "bus/bus.h"

namespace desktop {

using bus::Bus;
using bus::BusError;
using bus::CallError;
using bus::Message;

// A new connection to the user's session bus that has completed its greeting,
// or null when the bus cannot be reached.
Bus openSessionBus();

}  // namespace desktop

// The four looks of the tray icon. Kept apart from the drawing so that the
// application state can name a look without depending on the renderer.
#pragma once

namespace icon {

enum class Kind : int {
  Idle = 0,    // the bolt's outline: starting, waiting, silent
  Found = 1,   // the filled bolt: a logger was found
  Busy = 2,    // the filled bolt with a green dot: working, downloading
  Failed = 3,  // the outline with a red dot: the bridge failed
};

}  // namespace icon

// The menu model: what one application State looks like in the tray. The
// status lines at the top of the menu, the tooltip, the icon's look, and which
// entries are shown, enabled or checked. Pure functions of their arguments;
// nothing here touches the tray service or the desktop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "icon/kind.h"

namespace tray {

struct Model {
  std::vector<std::string> StatusLines;  // at most 8
  std::string Tooltip;
  icon::Kind IconKind = icon::Kind::Idle;
  bool ShowTryAgain = false;
  bool SaveEnabled = false;
  bool ShowStop = false;
  std::string StopTitle;
  bool StopEnabled = false;
  bool CheckEnabled = false;
  bool LoginChecked = false;
  // The lines the block at the top of the menu needs: the status lines, one
  // kept for the outcome before there is one, and the Try Again or Stop
  // entry below them. The menu pads the block with blank lines to the
  // tallest it has been, so that the entries below never move.
  std::size_t BlockHeight = 0;
  // The Wi-Fi entries: "Join NAME" for each logger network in reach (at most
  // three), "Back to NAME" or "Leave NAME" while on one the program joined,
  // and whether the Wi-Fi entries are shown at all.
  std::vector<std::string> JoinTitles;
  std::string BackTitle;
  bool ShowWifi = false;

  bool operator==(const Model&) const = default;
};

// running: whether the bridge server runs; loginEnabled: whether the
// start-at-login entry is active.
Model BuildModel(bool running, bool loginEnabled, const app::State& state);

// "Tarvel Vero: " and the headline (and, while downloading, the detail on a
// second line), cut to 127 code points with "…" when it would be longer.
std::string tooltip(const app::State& state);

// Greedy word wrap at runs of white space, lengths in code points; a word
// longer than width stands alone on its line.
std::vector<std::string> Wrap(std::string_view text, std::size_t width);

}  // namespace tray

// The item and its menu as the loop thread holds them, with what changed
// since the last signals were sent. Owned by the loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace systray::detail {

enum class EntryKind { Standard = 0, Check = 1, Separator = 2 };

struct MenuEntry {
  int id = 0;
  EntryKind kind = EntryKind::Standard;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
};

// One icon size as hosts take it: ARGB32 in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

struct Model {
  std::string title;
  std::string tooltip;
  std::vector<Pixmap> icon;
  std::string iconName;            // the same icon by its theme name, or empty
  std::vector<MenuEntry> entries;  // top to bottom, all children of the root (id 0)
  std::uint32_t revision = 1;

  MenuEntry* find(int id);
  const MenuEntry* find(int id) const;

  // Changes since the last flush.
  bool layoutChanged = false;
  bool titleChanged = false;
  bool tooltipChanged = false;
  bool iconChanged = false;
  std::vector<int> changedEntries;
  void EntryChanged(int id);
};

}  // namespace systray::detail

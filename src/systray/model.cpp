// Look-ups and change notes of the loop thread's model.
#include "systray/model.h"

#include <algorithm>

namespace systray::detail {

MenuEntry* Model::find(int id) {
  auto it = std::ranges::find(entries, id, &MenuEntry::id);
  return it == entries.end() ? nullptr : &*it;
}

const MenuEntry* Model::find(int id) const { return const_cast<Model*>(this)->find(id); }

void Model::EntryChanged(int id) {
  if (std::ranges::find(changedEntries, id) == changedEntries.end()) changedEntries.push_back(id);
}

}  // namespace systray::detail

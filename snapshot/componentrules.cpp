// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/componentrules.h"

namespace korv {

// Links components by path and decides which ones to add. LinkComponents must run first, because
// ComponentsToAdd follows the child indices it sets.
std::u16string ComponentFullPath(const ComponentEntry& c) {
  if (c.logicalPath.empty()) return c.name;
  return c.logicalPath + u"\\" + c.name;
}

void LinkComponents(std::vector<ComponentEntry>& components) {
  for (size_t i = 0; i < components.size(); ++i) {
    const std::u16string full = ComponentFullPath(components[i]);
    components[i].child = -1;
    for (size_t j = 0; j < components.size(); ++j)
      if (j != i && components[j].logicalPath == full) {
        components[i].child = static_cast<int>(j);
        break;
      }
  }
}

std::vector<bool> ComponentsToAdd(const std::vector<ComponentEntry>& components) {
  std::vector<bool> added(components.size(), false);
  for (size_t i = 0; i < components.size(); ++i) {
    if (components[i].selectable) {
      added[i] = true;
      continue;
    }
    // Each walk starts with a fresh set, so chains that share components do not cut each other
    // short.
    std::vector<bool> seen(components.size(), false);
    seen[i] = true;
    bool selectableBelow = false;
    for (int c = components[i].child; c >= 0 && static_cast<size_t>(c) < components.size() && !seen[c];
         c = components[c].child) {
      seen[c] = true;
      if (components[c].selectable) {
        selectableBelow = true;
        break;
      }
    }
    // For a chain A to B where just B is selectable, A is left out and B is added; if neither is
    // selectable, both are added.
    added[i] = !selectableBelow;
  }
  return added;
}

}  // namespace korv

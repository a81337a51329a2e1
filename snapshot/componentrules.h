// SPDX-License-Identifier: GPL-3.0-or-later
// Which components of a snapshot writer are added to a snapshot set. Linux has no writers of its
// own; a simulated machine declares them so that these rules run.
#pragma once
#include <string>
#include <vector>

namespace korv {

struct ComponentEntry {
  std::u16string logicalPath;  // may be empty
  std::u16string name;
  bool selectable = false;     // selectable for backup
  int type = 0;                // as the writer reports it
  int child = -1;              // index of the first other component whose logical path equals this
                               // one's full path; -1 for none
};

// "logical path\name", or the name alone when the logical path is empty.
std::u16string ComponentFullPath(const ComponentEntry& c);

// Sets every component's child link (first match in list order, never itself).
void LinkComponents(std::vector<ComponentEntry>& components);

// The added bit per component: a selectable component is added; one that is not selectable is
// added unless a component down its chain of child links is selectable. The walk stops at a
// component seen before, so a cycle of links ends.
std::vector<bool> ComponentsToAdd(const std::vector<ComponentEntry>& components);

}  // namespace korv

// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/custompage.h"

namespace korv::ui {

// Drives the pages of a window: a switch runs Leave on the old page, then ApplyTexts, Arrange and
// Enter on the new one, under the busy flag.
clCustomPageList* clCustomPage::List() const { return static_cast<clCustomPageList*>(owner); }

void clCustomPageList::ApplyTexts() {
  if (!current) return;
  current->ApplyTexts();
  current->Arrange();
}

bool clCustomPageList::ShowPage(clCustomPage* page) {
  if (page == current) return true;
  if (busy) return false;
  busy = true;
  if (current) current->Leave();
  current = page;
  if (page) {
    page->ApplyTexts();
    page->Arrange();
    page->Enter();
  }
  busy = false;
  return true;
}

bool clCustomPageList::AddPage(clCustomPage* page) {
  if (!page) return false;
  Append(page);
  // Set before Create, because List() reads owner to reach the window.
  page->owner = this;
  if (!page->Create()) return false;
  page->Leave();
  page->Arrange();
  return true;
}

}  // namespace korv::ui

// SPDX-License-Identifier: GPL-3.0-or-later
// clCustomPage / clCustomPageList: the page framework of the window programs. A page list owns
// the pages of one window and shows exactly one at a time; every page builds its controls
// hidden on the list's window, at fixed places, and is driven through Create, Enter, Leave,
// ApplyTexts and Arrange. Window thread only.
#pragma once
#include <cstdint>

#include "ui/norvobject.h"

class QWidget;

namespace korv::ui {

class clCustomPageList;

class clCustomPage : public clNorvObject {
 public:
  virtual bool Create() { return true; }  // build the controls, hidden, on List()->Window()
  virtual void Enter() {}                 // show them, wire the shared buttons
  virtual void Leave() {}                 // hide them, unwire the shared buttons
  virtual void ApplyTexts() {}            // texts and fonts from the current language
  virtual void Arrange() {}               // places for the current window width

  clCustomPageList* List() const;
  int32_t step = 0;  // step indicator lit while shown; 0 = none
};

class clCustomPageList : public clNorvObjectList {
 public:
  explicit clCustomPageList(QWidget* window = nullptr) : window_(window) {}

  virtual bool CreatePages() { return true; }
  virtual bool Initialize() { return CreatePages(); }
  // The current page's ApplyTexts, then its Arrange (a language change).
  virtual void ApplyTexts();
  // Leave the current page, make `page` current (none: no page shown), then its ApplyTexts,
  // Arrange and Enter. Refused (false) while another change is in progress.
  virtual bool ShowPage(clCustomPage* page);

  // Append, own, Create; then Leave and Arrange. False when Create fails (the page stays in the
  // list and is destroyed with it).
  bool AddPage(clCustomPage* page);

  QWidget* Window() const { return window_; }
  void SetWindow(QWidget* w) { window_ = w; }
  clCustomPage* Current() const { return current; }
  bool Busy() const { return busy; }

  clCustomPage* current = nullptr;
  bool busy = false;

 private:
  QWidget* window_;  // not owned: the window owns the list
};

}  // namespace korv::ui

// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/screenshotregistry.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

namespace korv::ui {

// Keeps the list of registered screenshots and fakes mouse input for them. The list is created on
// first use, so static registrars in other source files can add to it in whatever order they are
// initialised. Events aim at the widget's centre and are handled before the call returns.
std::vector<ShotEntry>& ScreenshotRegistry() {
  static std::vector<ShotEntry> entries;
  return entries;
}

void SendEnter(QWidget* w) {
  QPointF p(w->width() / 2.0, w->height() / 2.0);
  QEnterEvent e(p, w->mapTo(w->window(), p), w->mapToGlobal(p));
  QCoreApplication::sendEvent(w, &e);
}

void SendLeave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QCoreApplication::sendEvent(w, &e);
}

namespace {
void SendMouse(QWidget* w, QEvent::Type type) {
  QPointF p(w->width() / 2.0, w->height() / 2.0);
  // Qt's held-button set includes the button on a press and excludes it on its release.
  Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QMouseEvent e(type, p, w->mapTo(w->window(), p), w->mapToGlobal(p), Qt::LeftButton, held,
                Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}
}  // namespace

void SendPress(QWidget* w) { SendMouse(w, QEvent::MouseButtonPress); }
void SendRelease(QWidget* w) { SendMouse(w, QEvent::MouseButtonRelease); }

}  // namespace korv::ui

// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/winmsgdialogfun.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "platform/errors.h"
#include "ui/uistyle.h"

namespace korv::ui {

namespace {

// Questions and notices go to one shared dialog if it exists, otherwise to a modal QMessageBox
// made for each call. Show makes that choice for the plain messages, and ShowRunEndMessage makes
// its own because it also passes a callback. The mask may be set before or after the dialog is
// created: creation hands over the current one, and a later change is forwarded.
std::unique_ptr<tclMsgDialog> g_dialog;
bool g_forceFailure = false;
// QPointer turns null when the widget is destroyed, so a mask deleted by its window is simply no
// longer used.
QPointer<QWidget> g_mask;

// Shows the mask for the life of one box.
struct MaskShown {
  MaskShown() {
    if (g_mask) g_mask->show(), g_mask->raise();
  }
  ~MaskShown() {
    if (g_mask) g_mask->hide();
  }
};

QString Title() {
  QString t = QApplication::applicationDisplayName();
  return t.isEmpty() ? QApplication::applicationName() : t;
}

int Box(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton def) {
  // Declared before the box, so it is destroyed after it and the mask stays up until the box is
  // gone.
  MaskShown mask;
  QMessageBox box(icon, Title(), text, buttons, g_mask ? g_mask->window() : nullptr);
  box.setDefaultButton(def);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  return box.exec();
}

bool Show(MsgKind kind, const QString& text) {
  if (text.isEmpty()) return false;
  if (g_dialog) return g_dialog->Run(kind, text);
  switch (kind) {
    case MsgKind::kAsk:
      // No is the default button, and any result other than Yes counts as a refusal.
      return Box(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
             QMessageBox::Yes;
    case MsgKind::kAskOkCancel:
      return Box(QMessageBox::Question, text, QMessageBox::Ok | QMessageBox::Cancel,
                 QMessageBox::Cancel) == QMessageBox::Ok;
    case MsgKind::kError:
      Box(QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
      return false;
    case MsgKind::kInfo:
      Box(QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
      return false;
    // Takes kWarning and any kind without its own case.
    default:
      Box(QMessageBox::Warning, text, QMessageBox::Ok, QMessageBox::Ok);
      return false;
  }
}

}  // namespace

bool CreateMessageDialog(QWidget* mainWindow, DialogProgram program) {
  // The old dialog goes first, so every failure below leaves g_dialog empty and messages fall back
  // to QMessageBox.
  g_dialog.reset();
  // The flag stays set until it is switched off, so it affects each creation in between.
  if (g_forceFailure) return false;
  std::unique_ptr<tclMsgDialog> d;
  if (program == DialogProgram::kMain)
    d = std::make_unique<tclMainMsgDialog>();
  else
    d = std::make_unique<tclMsgDialog>();
  MsgDialogStyle style = program == DialogProgram::kMain ? MainDialogStyle() : SetupDialogStyle();
  if (!d->Build(style, Title(), mainWindow)) return false;
  d->SetMask(g_mask);
  g_dialog = std::move(d);
  return true;
}

void DestroyMessageDialog() { g_dialog.reset(); }
tclMsgDialog* MessageDialog() { return g_dialog.get(); }
void ForceMessageDialogFailure(bool on) { g_forceFailure = on; }

void SetDialogMask(QWidget* mask) {
  g_mask = mask;
  if (g_dialog) g_dialog->SetMask(mask);
}

bool Ask(const QString& text) { return Show(MsgKind::kAsk, text); }
bool AskOkCancel(const QString& text) { return Show(MsgKind::kAskOkCancel, text); }
void ShowError(const QString& text) { Show(MsgKind::kError, text); }
void ShowInfo(const QString& text) { Show(MsgKind::kInfo, text); }
void ShowWarning(const QString& text) { Show(MsgKind::kWarning, text); }

void ShowSystemError(int code) {
  // Trimming turns a blank text into an empty one, for which Show opens nothing.
  ShowError(ToQString(NormalizeLineEnds(SystemErrorText(code))).trimmed());
}

void ShowRunEndMessage(const QString& text, bool aborted, const std::function<void()>& viewDetail) {
  if (text.isEmpty()) return;
  if (g_dialog) {
    // The dialog gets the callback but not the aborted flag; the fall-back box uses the flag for
    // its icon and has no detail button.
    g_dialog->Run(MsgKind::kRunEnd, text, viewDetail);
    return;
  }
  Box(aborted ? QMessageBox::Critical : QMessageBox::Warning, text, QMessageBox::Ok, QMessageBox::Ok);
}

}  // namespace korv::ui

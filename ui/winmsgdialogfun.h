// SPDX-License-Identifier: GPL-3.0-or-later
// The program-wide way to ask and tell: the program's one message dialog, or the system message
// box (QMessageBox) when the dialog could not be built. Window thread only; modal.
#pragma once
#include <QString>

#include <functional>

#include "ui/orukmsgdialogutil.h"

namespace korv::ui {

enum class DialogProgram { kMain, kSetup };

// Builds the dialog (after the language tables). False when it cannot be made; the functions
// below then use the system message box with the same texts.
bool CreateMessageDialog(QWidget* mainWindow, DialogProgram program);
void DestroyMessageDialog();
tclMsgDialog* MessageDialog();
// Makes the next CreateMessageDialog fail (the fall-back path can be shown and tested).
void ForceMessageDialogFailure(bool on);
// The calling window's mask, shown while a dialog or box is open (not owned; none: no mask).
void SetDialogMask(QWidget* mask);

// Each does nothing for an empty text (Ask then answers false).
bool Ask(const QString& text);          // Yes / No; true only for Yes
bool AskOkCancel(const QString& text);  // OK / Cancel; true only for OK
void ShowError(const QString& text);
void ShowInfo(const QString& text);
void ShowWarning(const QString& text);
// The system's text for an error code (SystemErrorText), shown with ShowError.
void ShowSystemError(int code);
// The end-of-run message: "View detail" calls `viewDetail` and leaves the dialog open, "Close"
// closes it. In the fall-back box a warning (or, when `aborted`, an error) with OK.
void ShowRunEndMessage(const QString& text, bool aborted, const std::function<void()>& viewDetail);

}  // namespace korv::ui

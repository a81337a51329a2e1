// SPDX-License-Identifier: GPL-3.0-or-later
// The one message dialog of a program: a frameless, stay-on-top, 287 x 173 window with a
// background picture, a caption label (text 20056), a word-wrapped message label, two caption
// buttons at top 140 (Accept, Refuse) and a close cross (Refuse). Built once after the language
// tables, hidden between uses; every use overwrites its texts and `result`.
#pragma once
#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;

namespace korv::ui {

class TclImageButton;
class TclImageCaptionButton;

enum class MsgKind {
  kAsk,          // Yes / No
  kAskOkCancel,  // OK / Cancel
  kError,        // OK
  kInfo,         // OK
  kWarning,      // OK
  kRunEnd,       // View detail (keeps the dialog open) / Close
};
bool IsOneButton(MsgKind kind);

// The pictures and colours of one program's dialog.
struct MsgDialogStyle {
  int background = -1;
  int button[4] = {-1, -1, -1, -1};  // normal, disabled, hot, pressed
  QColor caption[4];                 // caption colours in the same order
  QSize buttonSize;
  int cross[4] = {-1, -1, -1, -1};   // normal, disabled, hot, pressed
};
MsgDialogStyle MainDialogStyle();   // the cloning program
MsgDialogStyle SetupDialogStyle();  // install and uninstall

class tclMsgDialog;

// The dialog window: Esc and a window-manager close mean Refuse; Enter means Accept only when
// one button is shown.
class MsgDialogWindow : public QDialog {
 public:
  MsgDialogWindow(tclMsgDialog* owner, QWidget* parent);
  MsgKind kind = MsgKind::kInfo;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;
  void paintEvent(QPaintEvent* e) override;

 private:
  tclMsgDialog* owner_;
};

class tclMsgDialog {
 public:
  static constexpr QSize kClientSize{287, 173};
  static constexpr int kButtonTop = 140;
  static constexpr int kLeftOfTwo = 54;
  static constexpr int kRightOrOnly = 169;

  tclMsgDialog() = default;
  virtual ~tclMsgDialog();
  tclMsgDialog(const tclMsgDialog&) = delete;
  tclMsgDialog& operator=(const tclMsgDialog&) = delete;

  virtual void Accept();  // result 1, closes the window
  virtual void Refuse();  // result 0, closes the window

  // Builds the window; false when any part cannot be made.
  bool Build(const MsgDialogStyle& style, const QString& title, QWidget* mainWindow);
  // Texts, fonts, buttons and places for one message (no showing).
  void Prepare(MsgKind kind, const QString& text);
  // Prepare, centre over the main window, show modally; the answer is `result`. For kRunEnd the
  // first button calls `viewDetail` and the dialog stays open.
  bool Run(MsgKind kind, const QString& text, const std::function<void()>& viewDetail = {});

  MsgDialogWindow* Window() const { return window_.get(); }
  TclImageCaptionButton* First() const { return first_; }
  TclImageCaptionButton* Second() const { return second_; }
  TclImageButton* Cross() const { return cross_; }
  QLabel* CaptionLabel() const { return caption_; }
  QLabel* MessageLabel() const { return message_; }
  // Shown while the dialog is open (the calling window's mask); not owned.
  void SetMask(QWidget* mask) { mask_ = mask; }
  void SetMainWindow(QWidget* w) { main_ = w; }

  uint8_t result = 0;

 private:
  void CloseWindow(int code);

  std::unique_ptr<MsgDialogWindow> window_;
  TclImageCaptionButton* first_ = nullptr;   // children of the window
  TclImageCaptionButton* second_ = nullptr;
  TclImageButton* cross_ = nullptr;
  QLabel* caption_ = nullptr;
  QLabel* message_ = nullptr;
  int background_ = -1;
  QPointer<QWidget> mask_;
  QPointer<QWidget> main_;
  std::function<void()> viewDetail_;
};

class tclMainMsgDialog : public tclMsgDialog {};

}  // namespace korv::ui

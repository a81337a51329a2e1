// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/orukmsgdialogutil.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include "ui/pictureids.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tclresimage.h"
#include "ui/uistyle.h"

namespace korv::ui {

namespace {
// Builds one message dialog and reuses it for each question or notice. Build makes the window and
// its controls and must come before Prepare and Run, which use them. Run fills in the texts, shows
// the window modally and blocks until Accept, Refuse or a close of the window ends it. The answer
// is kept in result on tclMsgDialog, 1 from Accept and 0 from Refuse, and Run reads it there and
// not from the code exec returns.
constexpr int kCaptionText = 20056;
constexpr int kYes = 20002, kNo = 20003, kOk = 20004, kCancel = 20005, kClose = 20006;
constexpr int kViewDetail = 20047;
}  // namespace

bool IsOneButton(MsgKind kind) {
  return kind == MsgKind::kError || kind == MsgKind::kInfo || kind == MsgKind::kWarning;
}

MsgDialogStyle MainDialogStyle() {
  MsgDialogStyle s;
  s.background = pic::kMsgDialogBackground;
  // The order is normal, disabled, hot, pressed, as Build passes them to SetPictures; the ids in
  // pictureids.h run in another order.
  int b[4] = {pic::kMainButton, pic::kMainButtonDisabled, pic::kMainButtonHot, pic::kMainButtonPressed};
  std::copy(b, b + 4, s.button);
  s.caption[0] = QColor(235, 235, 235);
  s.caption[1] = QColor(110, 110, 110);
  s.caption[2] = QColor(255, 255, 255);
  s.caption[3] = QColor(200, 200, 200);
  s.buttonSize = QSize(100, 26);
  // There is no disabled cross picture, so the normal one fills that slot too.
  int c[4] = {pic::kMainCross, pic::kMainCross, pic::kMainCrossHot, pic::kMainCrossPressed};
  std::copy(c, c + 4, s.cross);
  return s;
}

MsgDialogStyle SetupDialogStyle() {
  MsgDialogStyle s;
  s.background = pic::kMsgDialogBackground;
  int b[4] = {pic::kSetupButton, pic::kSetupButtonDisabled, pic::kSetupButtonHot, pic::kSetupButtonPressed};
  std::copy(b, b + 4, s.button);
  s.caption[0] = FromTColor(2503679);
  s.caption[1] = FromTColor(264805);
  s.caption[2] = FromTColor(2503679);
  s.caption[3] = FromTColor(332226);
  s.buttonSize = QSize(103, 20);
  int c[4] = {pic::kCloseCross, pic::kCloseCross, pic::kCloseCrossHot, pic::kCloseCrossPressed};
  std::copy(c, c + 4, s.cross);
  return s;
}

MsgDialogWindow::MsgDialogWindow(tclMsgDialog* owner, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), owner_(owner) {}

void MsgDialogWindow::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape:
      owner_->Refuse();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // With two buttons Enter is swallowed, so a stray key press cannot answer a question.
      if (IsOneButton(kind)) owner_->Accept();
      return;
    default:
      QDialog::keyPressEvent(e);
  }
}

void MsgDialogWindow::closeEvent(QCloseEvent* e) {
  if (isVisible() && result() == 0) owner_->result = 0;  // the cross of the window manager
  QDialog::closeEvent(e);
}

// QDialog::closeEvent calls reject for a visible dialog; sending it to Refuse keeps result and the
// dialog code in step.
void MsgDialogWindow::reject() { owner_->Refuse(); }

void MsgDialogWindow::paintEvent(QPaintEvent*) {
  // Build sets WA_OpaquePaintEvent, so Qt does not clear the window first and this fill must cover
  // the whole rect.
  QPainter p(this);
  p.fillRect(rect(), FromTColor(197385));
}

tclMsgDialog::~tclMsgDialog() = default;

void tclMsgDialog::CloseWindow(int code) {
  // A window that is not shown is left alone; Accept and Refuse then only set result.
  if (window_ && window_->isVisible()) window_->done(code);
}

void tclMsgDialog::Accept() {
  result = 1;
  CloseWindow(QDialog::Accepted);
}

void tclMsgDialog::Refuse() {
  result = 0;
  CloseWindow(QDialog::Rejected);
}

bool tclMsgDialog::Build(const MsgDialogStyle& style, const QString& title, QWidget* mainWindow) {
  main_ = mainWindow;
  background_ = style.background;
  window_ = std::make_unique<MsgDialogWindow>(this, mainWindow);
  MsgDialogWindow* w = window_.get();
  w->setWindowTitle(title);
  w->setFixedSize(kClientSize);
  w->setModal(true);
  w->setAttribute(Qt::WA_OpaquePaintEvent);
  // Keeps the left-aligned message on the left even when the application runs right to left.
  w->setLayoutDirection(Qt::LeftToRight);

  auto* bg = new TclResImage(w);
  if (!bg->SetPicture(style.background) || style.background < 0) return false;
  bg->move(0, 0);

  caption_ = new QLabel(w);
  caption_->move(11, 5);
  caption_->setAttribute(Qt::WA_TranslucentBackground);
  QPalette cp = caption_->palette();
  cp.setColor(QPalette::WindowText, FromTColor(13158600));
  caption_->setPalette(cp);

  message_ = new QLabel(w);
  message_->setGeometry(28, 43, 231, 89);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  message_->setAttribute(Qt::WA_TranslucentBackground);
  QPalette mp = message_->palette();
  mp.setColor(QPalette::WindowText, FromTColor(8947848));
  message_->setPalette(mp);

  for (TclImageCaptionButton** b : {&first_, &second_}) {
    *b = new TclImageCaptionButton(w);
    (*b)->SetPictures(style.button[0], style.button[1], style.button[2], style.button[3]);
    (*b)->resize(style.buttonSize);
    (*b)->SetCaptionColors(style.caption[0], style.caption[1], style.caption[2], style.caption[3]);
    if (!(*b)->CreateParts()) return false;
    (*b)->SetParent(w);
  }
  // viewDetail_ is looked up at each click, so this one handler serves all uses: Run fills it for
  // kRunEnd and leaves it empty otherwise.
  first_->SetOnClick([this](TclCustomControl*) {
    if (viewDetail_)
      viewDetail_();
    else
      Accept();
  });
  second_->SetOnClick([this](TclCustomControl*) { Refuse(); });

  cross_ = new TclImageButton(w);
  cross_->SetPictures(style.cross[0], style.cross[1], style.cross[2], style.cross[3]);
  cross_->SetStretch(false);
  if (!cross_->CreateParts()) return false;
  cross_->SetParent(w);
  cross_->move(260, 3);
  cross_->SetOnClick([this](TclCustomControl*) { Refuse(); });
  // A null picture for the normal button or the normal cross makes Build fail, though the controls
  // exist by then.
  return !Picture(style.button[0]).isNull() && !Picture(style.cross[0]).isNull();
}

void tclMsgDialog::Prepare(MsgKind kind, const QString& text) {
  window_->kind = kind;
  const QFont label = CurrentFont(14), button = CurrentFont(13);
  window_->setFont(label);
  window_->setLayoutDirection(Qt::LeftToRight);
  caption_->setFont(label);
  message_->setFont(label);
  first_->setFont(button);
  second_->setFont(button);
  cross_->SetCaption(Msg(kClose));

  caption_->setText(Msg(kCaptionText));
  // Build gave this label a position but no size, so it is fitted to the new text.
  caption_->adjustSize();
  message_->setText(text);

  switch (kind) {
    case MsgKind::kAsk:
      first_->SetCaption(Msg(kYes));
      second_->SetCaption(Msg(kNo));
      break;
    case MsgKind::kAskOkCancel:
      first_->SetCaption(Msg(kOk));
      second_->SetCaption(Msg(kCancel));
      break;
    case MsgKind::kRunEnd:
      first_->SetCaption(Msg(kViewDetail));
      second_->SetCaption(Msg(kClose));
      break;
    default:
      first_->SetCaption(Msg(kOk));
      break;
  }
  const bool two = !IsOneButton(kind);
  second_->setVisible(two);
  first_->show();
  // A pair stands at 54 and 169; with 100 wide buttons that leaves a gap of 169 - 154 = 15. A
  // single button takes the right place.
  first_->move(two ? kLeftOfTwo : kRightOrOnly, kButtonTop);
  second_->move(kRightOrOnly, kButtonTop);
  result = 0;
}

bool tclMsgDialog::Run(MsgKind kind, const QString& text, const std::function<void()>& viewDetail) {
  Prepare(kind, text);
  viewDetail_ = kind == MsgKind::kRunEnd ? viewDetail : std::function<void()>();
  if (main_) {
    QRect m = main_->frameGeometry();
    // Half of 287 x 173 in whole numbers is 143 x 86, taken from the centre of the main window's
    // frame.
    window_->move(m.center() - QPoint(kClientSize.width() / 2, kClientSize.height() / 2));
  }
  if (mask_) mask_->show(), mask_->raise();
  // closeEvent tests the dialog code for 0, so the code of the last use must not remain.
  window_->setResult(0);
  window_->exec();
  if (mask_) mask_->hide();
  viewDetail_ = nullptr;  // the first button is Accept again
  return result == 1;
}

}  // namespace korv::ui

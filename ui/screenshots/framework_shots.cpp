// SPDX-License-Identifier: GPL-3.0-or-later
// Screenshots of the framework itself: every message dialog kind in the cloning program's and the
// installer's style, and every state of every custom-drawn control.
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWidget>

#include "ui/orukmsgdialogutil.h"
#include "ui/pictureids.h"
#include "ui/screenshotregistry.h"
#include "ui/tclcombobox.h"
#include "ui/tclformmove.h"
#include "ui/tclhotcheckbox.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tclprogressbar.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

namespace {

using namespace korv::ui;

// Builds small windows full of controls, forces each control into a fixed state and hands the
// window to the context to be saved. Controls are heap-allocated children of a panel, so they go
// when the caller's unique_ptr drops it. States are set by direct setters or by synthetic mouse
// events, which take effect at once, so everything must be in place before Save. The texts come
// from whichever language set is loaded at that moment. The screen proof differs: it saves nothing
// and leaves its windows open for the harness to grab.
std::unique_ptr<QWidget> Panel(QSize size) {
  auto w = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  w->setFixedSize(size);
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::black);
  w->setPalette(p);
  return w;
}

QLabel* Note(QWidget* parent, int x, int y, const QString& text) {
  auto* l = new QLabel(text, parent);
  // Notes use the English font whatever language is being shot, since their text is not
  // translated.
  l->setFont(LanguageFont("ENG", 11));
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, QColor(120, 120, 120));
  l->setPalette(p);
  l->move(x, y);
  return l;
}

// Puts a button in the main program's style on the parent, which owns it. The caption font follows
// the current language, so the language must be selected before the call.
TclImageCaptionButton* MainButton(QWidget* parent, int x, int y, const QString& caption) {
  auto* b = new TclImageCaptionButton(parent);
  MsgDialogStyle s = MainDialogStyle();
  b->SetPictures(s.button[0], s.button[1], s.button[2], s.button[3]);
  b->resize(s.buttonSize);
  b->SetCaptionColors(s.caption[0], s.caption[1], s.caption[2], s.caption[3]);
  b->setFont(CurrentFont(13));
  b->SetCaption(caption);
  b->CreateParts();
  b->SetParent(parent);
  b->SetOnClick([](TclCustomControl*) {});
  b->move(x, y);
  return b;
}

// Saves one picture per message kind, reusing a single dialog for them all. The caller must load
// the language set that matches the program first, because the same number names a different text
// in each: 20041 is a warning in the main set and a question in the setup set.
void Dialogs(ShotContext& ctx, DialogProgram program, const QString& prefix) {
  tclMsgDialog dialog;
  MsgDialogStyle style = program == DialogProgram::kMain ? MainDialogStyle() : SetupDialogStyle();
  // Without a built dialog there is nothing to prepare or save, so no picture of this style is
  // written.
  if (!dialog.Build(style, QStringLiteral("Korvanthel"), nullptr)) return;
  const std::u16string product = u"Korvanthel";
  struct Case { MsgKind kind; const char* name; QString text; };
  std::vector<Case> cases;
  if (program == DialogProgram::kMain) {
    // The texts are looked up here, while the list is filled. The name ends up in the file name,
    // so two cases of one kind, such as runend and runend-aborted, need different names or the
    // second would overwrite the first.
    cases = {
        {MsgKind::kAsk, "ask", Msg(20042)},
        {MsgKind::kAskOkCancel, "okcancel", Msg(20043)},
        {MsgKind::kError, "error", Msg(20071)},
        {MsgKind::kInfo, "info", Msg(20044)},
        {MsgKind::kWarning, "warning", Msg(20041)},
        {MsgKind::kRunEnd, "runend", MsgFormat(20045, {std::u16string(u"/home/user/Desktop/Korvanthel 2026-12-16 18-30-05")})},
        {MsgKind::kRunEnd, "runend-aborted", MsgFormat(20046, {std::u16string(u"/home/user/Desktop/Korvanthel 2026-12-16 18-30-05")})},
    };
  } else {
    cases = {
        {MsgKind::kAsk, "ask", MsgFormat(20041, {product})},
        {MsgKind::kAsk, "ask-replace", MsgFormat(20039, {product, std::u16string(u"1.00.07"), std::u16string(u"1.00.08")})},
        {MsgKind::kError, "error", MsgFormat(20012, {product, std::u16string(u"Debian GNU/Linux 12 (bookworm) i686")})},
    };
  }
  for (const Case& c : cases) {
    dialog.Prepare(c.kind, c.text);
    // The dialog is shared between cases, so the first button is put back to its unhot look before
    // each picture.
    SendLeave(dialog.First());
    ctx.Save(dialog.Window(), prefix + QLatin1String(c.name));
  }
  // The first button hot and the cross pressed, as the mouse leaves them.
  dialog.Prepare(MsgKind::kAsk, cases.front().text);
  // No leave is sent between the two enters, so the button and the cross are hot together, which a
  // real pointer could not do.
  SendEnter(dialog.First());
  SendEnter(dialog.Cross());
  SendPress(dialog.Cross());
  ctx.Save(dialog.Window(), prefix + QLatin1String("ask-hot"));
  // The release comes after the save, so the picture still shows the cross held down.
  SendRelease(dialog.Cross());
  dialog.Window()->hide();
}

}  // namespace

KORV_SCREENSHOTS(main_dialogs) {
  ctx.UseLanguageSet("korvanthel");
  Dialogs(ctx, DialogProgram::kMain, QStringLiteral("dialog-main-"));
}

KORV_SCREENSHOTS(setup_dialogs) {
  ctx.UseLanguageSet("setup");
  Dialogs(ctx, DialogProgram::kSetup, QStringLiteral("dialog-setup-"));
  // Puts the main program's texts back, so that the context does not stay on the installer's set.
  ctx.UseLanguageSet("korvanthel");
}

// Lays out four columns, one per state, 125 pixels apart (x = 10, 135, 260, 385). Each holds a
// main button, an installer button and a cross, all given the same state.
KORV_SCREENSHOTS(buttons) {
  auto w = Panel({520, 150});
  const char* states[] = {"normal", "hot", "pressed", "disabled"};
  for (int i = 0; i < 4; ++i) {
    Note(w.get(), 10 + 125 * i, 6, QString::fromLatin1(states[i]));
    auto* b = MainButton(w.get(), 10 + 125 * i, 24, Msg(20026));
    auto* s = new TclImageCaptionButton(w.get());
    MsgDialogStyle st = SetupDialogStyle();
    s->SetPictures(st.button[0], st.button[1], st.button[2], st.button[3]);
    s->resize(st.buttonSize);
    s->SetCaptionColors(st.caption[0], st.caption[1], st.caption[2], st.caption[3]);
    s->setFont(CurrentFont(13));
    s->SetCaption(Msg(20005));
    s->CreateParts();
    s->SetParent(w.get());
    s->move(10 + 125 * i, 64);
    auto* x = new TclImageButton(w.get());
    // The cross has three pictures for four places, so the plain one fills the first two.
    x->SetPictures(pic::kMainCross, pic::kMainCross, pic::kMainCrossHot, pic::kMainCrossPressed);
    x->SetStretch(false);
    x->CreateParts();
    x->SetParent(w.get());
    x->SetCaption(Msg(20022));
    x->move(10 + 125 * i, 100);
    // The casts give the braced list a single element type, which the loop needs to deduce it.
    for (TclImageButton* c : {static_cast<TclImageButton*>(b), static_cast<TclImageButton*>(s), x}) {
      if (i == 1) SendEnter(c);
      // Enter comes before press, as with a real mouse. No release follows, so the control stays
      // pressed for the picture.
      if (i == 2) SendEnter(c), SendPress(c);
      if (i == 3) c->SetEnabled(false);
    }
  }
  ctx.Save(w.get(), QStringLiteral("buttons"));
}

KORV_SCREENSHOTS(checkboxes) {
  auto w = Panel({560, 170});
  struct Box { int state; bool enabled; bool hot; const char* note; };
  // Hot is combined only with clear and ticked, because SetHotPictures takes pictures for just
  // those two states.
  const Box boxes[] = {{0, true, false, "clear"}, {1, true, false, "ticked"}, {2, true, false, "third"},
                       {0, true, true, "clear hot"}, {1, true, true, "ticked hot"},
                       {0, false, false, "clear off"}, {1, false, false, "ticked off"}, {2, false, false, "third off"}};
  int i = 0;
  for (const Box& b : boxes) {
    // Eight boxes at 68 pixels each start at x = 10 and end with one at 486, inside the 560 wide
    // panel.
    int x = 10 + 68 * i++;
    Note(w.get(), x, 6, QString::fromLatin1(b.note));
    auto* c = new TclHotCheckBox(w.get());
    c->SetPictures(pic::kMainClearBox, pic::kMainClearBoxDisabled, pic::kMainTickedBox,
                   pic::kMainTickedBoxDisabled, pic::kMainThirdBox, pic::kMainThirdBoxDisabled);
    c->SetHotPictures(pic::kMainClearBoxHot, pic::kMainTickedBoxHot);
    c->SetState(b.state);
    c->setEnabled(b.enabled);
    c->move(x, 26);
    if (b.hot) SendEnter(c);
  }
  // The target window's two modes: box and caption at its places, one ticked and hot.
  const int texts[] = {20083, 20084};
  for (int k = 0; k < 2; ++k) {
    auto* c = new TclHotCheckBox(w.get());
    c->SetPictures(pic::kClearBox, pic::kClearBoxDisabled, pic::kTickedBox, pic::kTickedBoxDisabled,
                   pic::kTickedBox, pic::kTickedBoxDisabled);
    c->SetHotPictures(pic::kClearBoxHot, pic::kTickedBoxHot);
    c->setFont(CurrentFont(14));
    c->SetTextOffset(QPoint(38, -1));
    c->SetText(Msg(texts[k]));
    // The loop index doubles as the state: the box at y = 70 is clear, the one at y = 110 ticked.
    c->SetState(k);
    c->move(38, 70 + 40 * k);
    if (k == 1) SendEnter(c);
  }
  ctx.Save(w.get(), QStringLiteral("checkboxes"));
}

// Shows both bar kinds at empty, half and full. The picture bars take y = 14, 44 and 74; the XP
// bars take 104, 132 and 160, the last ending at 184 of the panel's 190.
KORV_SCREENSHOTS(progress) {
  auto w = Panel({760, 190});
  const double at[] = {0, 50, 100};
  for (int i = 0; i < 3; ++i) {
    auto* bar = new TclOrukProgressBar(w.get());
    bar->SetPictures(pic::kMainBarBackground, pic::kMainBarHead);
    bar->move(20, 14 + 30 * i);
    bar->SetPosition(at[i]);
    auto* xp = new TclXpProgressBar(w.get());
    xp->resize(452, 24);
    xp->move(24, 104 + 28 * i);
    xp->SetPosition(at[i]);
  }
  ctx.Save(w.get(), QStringLiteral("progress"));
}

KORV_SCREENSHOTS(combo) {
  auto w = Panel({420, 220});
  // Builds a fully set up box and returns it, so that the caller can then make it hot, disabled or
  // open.
  auto make = [&](int x, int y) {
    auto* c = new TclComboBox(w.get());
    c->SetPictures(pic::kComboNormal, pic::kComboHot, pic::kComboOpen, pic::kComboDisabled);
    c->SetTextColor(FromTColor(8947848));
    c->SetTextIndent(12);
    c->SetVisibleRows(5);
    c->CreateParts();
    c->SetParent(w.get());
    c->move(x, y);
    TclListBox* l = c->List();
    l->SetItemPictures(pic::kListItem, pic::kListItemHot, pic::kListItemSelected, pic::kListItemSelectedDisabled);
    l->SetTextColors(FromTColor(13816530), Qt::white, QColor(100, 100, 100));
    const int strip[3] = {pic::kScrollUp, pic::kScrollTrack, pic::kScrollDown};
    const int stripOff[3] = {pic::kScrollUpDisabled, pic::kScrollTrackDisabled, pic::kScrollDownDisabled};
    l->SetScrollStrip(5, strip, stripOff);
    l->SetBorder(true);
    // The order matters: the indexes chosen below rely on ENG, CHT and CHS being 0, 1 and 2. Nine
    // entries against five visible rows also give the list something to scroll.
    for (const char* code : {"ENG", "CHT", "CHS", "JPN", "KOR", "FRA", "DEU", "ESN", "RUS"}) {
      auto name = GetNativeLanguageName(code);
      l->AddItem({ToQString(*name), nullptr, GetLanguageCharset(code),
                  QString::fromLatin1(GetLanguageFontName(code)), 12});
    }
    int current = 0;
    if (ctx.Language() == QLatin1String("cht")) current = 1;
    if (ctx.Language() == QLatin1String("chs")) current = 2;
    c->SetItemIndex(current);
    return c;
  };
  Note(w.get(), 10, 6, QStringLiteral("normal / hot / disabled"));
  make(10, 24);
  SendEnter(make(10, 56));
  make(10, 88)->setEnabled(false);
  Note(w.get(), 210, 6, QStringLiteral("open (list above, 5 rows, row 4 hot)"));
  TclComboBox* open = make(210, 186);
  open->Open();
  // Rows count from 0, so index 3 is the fourth row named in the note.
  QPoint row = open->List()->RowRect(3).center();
  // A move with no button held is plain hovering, which marks the row without choosing it.
  QMouseEvent move(QEvent::MouseMove, row, open->List()->mapToGlobal(row), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(open->List(), &move);
  ctx.Save(w.get(), QStringLiteral("combo"));
}

KORV_SCREENSHOTS(main_background) {
  // The main window's picture with the version label at its place: dark text on the light plate.
  auto w = Panel({800, 800});
  // Created first, so that the later siblings are stacked above the background.
  auto* bg = new TclResImage(w.get());
  bg->SetPicture(pic::kMainBackground);
  auto* drag = new TclFormMove(w.get());
  drag->setGeometry(0, 0, 800, 56);
  drag->SetParent(w.get());
  auto* ver = new QLabel(QStringLiteral("Ver 0.1.0"), w.get());
  ver->setFont(LanguageFont("ENG", 12, true));
  QPalette p = ver->palette();
  p.setColor(QPalette::WindowText, QColor(14, 1, 0));
  ver->setPalette(p);
  ver->adjustSize();
  ver->move(660, 782);
  MainButton(w.get(), 660, 700, Msg(20026));
  auto* bar = new TclOrukProgressBar(w.get());
  bar->SetPictures(pic::kMainBarBackground, pic::kMainBarHead);
  bar->move(40, 628);
  bar->SetPosition(37.4);
  ctx.Save(w.get(), QStringLiteral("main-background"));
}

// Lives until the application object is destroyed (qAddPostRoutine), not past it.
static std::unique_ptr<QWidget> g_proofWindow;
static std::unique_ptr<tclMsgDialog> g_proofDialog;
static void DropProofWindows() {
  // The dialog goes first, since it was built with the window as its owner.
  g_proofDialog.reset();
  g_proofWindow.reset();
}

// Runs only with --screen; the normal loop skips it by name. The harness waits and grabs the
// screen after this function has returned, so the windows must outlive it and are held in statics
// instead of locals.
KORV_SCREENSHOTS(screen_proof) {
  qAddPostRoutine(DropProofWindows);
  g_proofWindow = Panel({760, 300});
  g_proofDialog = std::make_unique<tclMsgDialog>();
  QWidget* w = g_proofWindow.get();
  tclMsgDialog& dialog = *g_proofDialog;
  w->setWindowTitle(QStringLiteral("Korvanthel"));
  MainButton(w, 20, 20, Msg(20026));
  auto* bar = new TclOrukProgressBar(w);
  bar->SetPictures(pic::kMainBarBackground, pic::kMainBarHead);
  bar->move(20, 260);
  w->move(40, 40);
  w->show();
  if (dialog.Build(MainDialogStyle(), QStringLiteral("Korvanthel"), w)) {
    dialog.Prepare(MsgKind::kAsk, Msg(20040));
    // Screen coordinates that fall inside the window, which covers 40 to 800 across and 40 to 340
    // down, so the dialog overlaps it.
    dialog.Window()->move(200, 80);
    dialog.Window()->show();
  }
  bar->SetPosition(60);
  (void)ctx;
}

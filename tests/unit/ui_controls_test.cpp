// SPDX-License-Identifier: GPL-3.0-or-later
// The custom-drawn controls: state pictures, colours and cursors as the mouse events arrive, the
// check box's events, the progress bar's pixels, the dragging strip and the drop-down selector.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/custompage.h"
#include "ui/pictureids.h"
#include "ui/screenshotregistry.h"
#include "ui/tclcombobox.h"
#include "ui/tclformmove.h"
#include "ui/tclhotcheckbox.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tclprogressbar.h"
#include "ui/uistyle.h"

namespace korv::ui {
namespace {

// 2499439 is 0x26236F: the low byte 0x6F is red 111, 0x23 is green 35 and the high byte 0x26 is
// blue 38. The last check goes the other way.
TEST(TColor, LowByteIsRed) {
  EXPECT_EQ(FromTColor(2499439), QColor(111, 35, 38));
  EXPECT_EQ(FromTColor(3028128), QColor(160, 52, 46));
  EXPECT_EQ(FromTColor(197385), QColor(9, 3, 3));
  EXPECT_EQ(ToTColor(QColor(160, 52, 46)), 3028128u);
}

// Pictures and colours are both given in the order normal, disabled, hot, pressed. The parent
// widget owns the button, so a test never deletes it. EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
TclImageCaptionButton* MakeCaptionButton(QWidget* parent) {
  auto* b = new TclImageCaptionButton(parent);
  b->SetPictures(pic::kSetupButton, pic::kSetupButtonDisabled, pic::kSetupButtonHot, pic::kSetupButtonPressed);
  b->SetCaptionColors(FromTColor(2503679), FromTColor(264805), FromTColor(2503679), FromTColor(332226));
  EXPECT_TRUE(b->CreateParts());
  b->SetParent(parent);
  return b;
}

TEST(CaptionButton, StateTableOfPictureColourAndCursor) {
  // The flags are applied in the order handler, enabled, enter, press, leave; the remaining fields
  // are what the button must show afterwards.
  struct Case {
    const char* what;
    bool enabled, handler, enter, press, leaveAfter;
    ButtonFace face;
    int picture;
    uint32_t colour;
    Qt::CursorShape cursor;
  };
  // Disabled wins over everything, then pressed, then hot. A press outlasts the mouse leaving,
  // while hot ends with it. Normal and hot share a caption colour, so only the face and the
  // picture tell them apart. The hand cursor needs both a click handler and an enabled button.
  const Case cases[] = {
      {"normal", true, true, false, false, false, ButtonFace::kNormal, pic::kSetupButton, 2503679, Qt::PointingHandCursor},
      {"hot", true, true, true, false, false, ButtonFace::kHot, pic::kSetupButtonHot, 2503679, Qt::PointingHandCursor},
      {"pressed", true, true, true, true, false, ButtonFace::kPressed, pic::kSetupButtonPressed, 332226, Qt::PointingHandCursor},
      {"pressed, mouse left", true, true, true, true, true, ButtonFace::kPressed, pic::kSetupButtonPressed, 332226, Qt::PointingHandCursor},
      {"hot then left", true, true, true, false, true, ButtonFace::kNormal, pic::kSetupButton, 2503679, Qt::PointingHandCursor},
      {"disabled", false, true, false, false, false, ButtonFace::kDisabled, pic::kSetupButtonDisabled, 264805, Qt::ArrowCursor},
      {"disabled, hot and pressed", false, true, true, true, false, ButtonFace::kDisabled, pic::kSetupButtonDisabled, 264805, Qt::ArrowCursor},
      {"no click handler", true, false, true, false, false, ButtonFace::kHot, pic::kSetupButtonHot, 2503679, Qt::ArrowCursor},
  };
  for (const Case& c : cases) {
    QWidget w;
    TclImageCaptionButton* b = MakeCaptionButton(&w);
    w.show();
    if (c.handler) b->SetOnClick([](TclCustomControl*) {});
    b->SetEnabled(c.enabled);
    if (c.enter) SendEnter(b);
    if (c.press) SendPress(b);
    if (c.leaveAfter) SendLeave(b);
    EXPECT_EQ(b->Face(), c.face) << c.what;
    EXPECT_EQ(b->ShownPicture(), c.picture) << c.what;
    EXPECT_EQ(b->CaptionColor(), FromTColor(c.colour)) << c.what;
    EXPECT_EQ(b->cursor().shape(), c.cursor) << c.what;
  }
}

TEST(CaptionButton, ClickOnReleaseInsideAndCursorFollowsHandlerAndEnabling) {
  QWidget w;
  TclImageCaptionButton* b = MakeCaptionButton(&w);
  w.show();
  // No click handler is set yet, so the button does not offer the hand cursor.
  EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor);
  int clicks = 0;
  b->SetOnClick([&](TclCustomControl* sender) {
    EXPECT_EQ(sender, b);
    ++clicks;
  });
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(b->Pressed());
  // Press inside, release outside: no click.
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(5, 5));
  // x 500 is far outside the button, so the release ends the press without counting as a click.
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(500, 5));
  EXPECT_EQ(clicks, 1);
  b->SetEnabled(false);
  EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  // Enabling again brings the hand back without a new SetOnClick(), so disabling keeps the
  // handler.
  b->SetEnabled(true);
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
}

TEST(CustomButton, HotChangeEventOnlyForPlainButtons) {
  QWidget w;
  auto* plain = new TclCustomButton(&w);
  auto* image = new TclImageButton(&w);
  image->SetPictures(pic::kCloseCross, pic::kCloseCross, pic::kCloseCrossHot, pic::kCloseCrossPressed);
  std::vector<bool> plainHot;
  int imageEvents = 0;
  // Reads Hot() inside the event, which shows that the flag has already changed when the handler
  // runs: true on entering, false on leaving.
  plain->SetOnHotChange([&](TclCustomControl*) { plainHot.push_back(plain->Hot()); });
  image->SetOnHotChange([&](TclCustomControl*) { ++imageEvents; });
  w.show();
  SendEnter(plain);
  SendLeave(plain);
  SendEnter(image);
  SendLeave(image);
  EXPECT_EQ(plainHot, (std::vector<bool>{true, false}));
  EXPECT_EQ(imageEvents, 0);
}

TEST(ImageButton, SizingWithAndWithoutStretch) {
  QWidget w;
  auto* stretched = new TclImageButton(&w);
  stretched->SetPictures(pic::kSetupButton, pic::kSetupButtonDisabled, pic::kSetupButtonHot, pic::kSetupButtonPressed);
  // Setting the pictures alone gives the button the normal picture's size.
  EXPECT_EQ(stretched->size(), QSize(103, 20));
  stretched->resize(137, 30);
  stretched->SetStretch(true);
  EXPECT_EQ(stretched->size(), QSize(137, 20));  // the picture's height, the given width
  auto* fixed = new TclImageButton(&w);
  fixed->SetStretch(false);
  fixed->SetPictures(pic::kCloseCross, pic::kCloseCross, pic::kCloseCrossHot, pic::kCloseCrossPressed);
  fixed->resize(50, 50);
  // Repeated on purpose: the resize to 50 by 50 stands until this call puts the picture's own 22
  // by 22 back.
  fixed->SetStretch(false);
  EXPECT_EQ(fixed->size(), QSize(22, 22));
  // An image button's caption ends up as its tool tip.
  fixed->SetCaption(QStringLiteral("Close"));
  EXPECT_EQ(fixed->toolTip(), QStringLiteral("Close"));
}

// Pictures go in pairs, enabled then disabled, for the states 0, 1 and 2. There are hot pictures
// only for clear and ticked; a hot box in the third state borrows the ticked one.
TclHotCheckBox* MakeBox(QWidget* parent) {
  auto* c = new TclHotCheckBox(parent);
  c->SetPictures(pic::kMainClearBox, pic::kMainClearBoxDisabled, pic::kMainTickedBox, pic::kMainTickedBoxDisabled,
                 pic::kMainThirdBox, pic::kMainThirdBoxDisabled);
  c->SetHotPictures(pic::kMainClearBoxHot, pic::kMainTickedBoxHot);
  return c;
}

TEST(CheckBox, ClickAndSetStateEvents) {
  struct Case {
    int from;
    const char* action;  // "click" or "set N"
    int to;
    std::vector<std::string> events;
  };
  // A click turns 0 into 1 and both 1 and 2 into 0, and reports the state change before the click.
  // Setting a state reports no click, and setting the current state or one outside 0 to 2 changes
  // and reports nothing.
  const Case cases[] = {
      {0, "click", 1, {"state(old 0)", "click"}},
      {1, "click", 0, {"state(old 1)", "click"}},
      {2, "click", 0, {"state(old 2)", "click"}},
      {0, "set 2", 2, {"state(old 0)"}},
      {1, "set 1", 1, {}},
      {1, "set 3", 1, {}},
      {1, "set -1", 1, {}},
  };
  for (const Case& c : cases) {
    QWidget w;
    TclHotCheckBox* box = MakeBox(&w);
    w.show();
    // Set before the handlers are attached, so reaching the starting state adds nothing to events.
    box->SetState(c.from);
    std::vector<std::string> events;
    box->SetOnStateChange([&](TclCheckBox* b, int old) {
      EXPECT_EQ(b->State(), c.to);  // already set when the event runs
      events.push_back("state(old " + std::to_string(old) + ")");
    });
    box->SetOnClick([&](TclCheckBox*) { events.push_back("click"); });
    std::string action = c.action;
    // For the other actions the number starts after the four characters of "set ", so "set -1"
    // gives -1.
    if (action == "click")
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(3, 3));
    else
      box->SetState(std::stoi(action.substr(4)));
    EXPECT_EQ(box->State(), c.to) << c.from << " " << action;
    EXPECT_EQ(events, c.events) << c.from << " " << action;
    // The third state counts as checked too.
    EXPECT_EQ(box->IsChecked(), c.to != 0);
  }
}

TEST(CheckBox, PictureTableByStateEnabledAndHot) {
  struct Case {
    int state;
    bool enabled, hot;
    int picture;
  };
  // The hot flag matters only while the box is enabled: a disabled ticked box keeps its disabled
  // picture under the mouse.
  const Case cases[] = {
      {0, true, false, pic::kMainClearBox},       {1, true, false, pic::kMainTickedBox},
      {2, true, false, pic::kMainThirdBox},       {0, false, false, pic::kMainClearBoxDisabled},
      {1, false, false, pic::kMainTickedBoxDisabled}, {2, false, false, pic::kMainThirdBoxDisabled},
      {0, true, true, pic::kMainClearBoxHot},     {1, true, true, pic::kMainTickedBoxHot},
      {2, true, true, pic::kMainTickedBoxHot},    {1, false, true, pic::kMainTickedBoxDisabled},
  };
  for (const Case& c : cases) {
    QWidget w;
    TclHotCheckBox* box = MakeBox(&w);
    box->SetText(QStringLiteral("Clone"));
    w.show();
    box->SetState(c.state);
    box->setEnabled(c.enabled);
    if (c.hot) SendEnter(box);
    EXPECT_EQ(box->PictureId(), c.picture) << c.state << c.enabled << c.hot;
    // The text colour follows enabling alone, not the state or the mouse.
    EXPECT_EQ(box->TextColor(), c.enabled ? QColor(210, 210, 210) : QColor(100, 100, 100));
    SendLeave(box);
    EXPECT_NE(box->PictureId(), c.enabled ? pic::kMainClearBoxHot : -2);
  }
}

TEST(CheckBox, DisabledClickChangesNothing) {
  QWidget w;
  TclHotCheckBox* box = MakeBox(&w);
  w.show();
  int events = 0;
  box->SetOnStateChange([&](TclCheckBox*, int) { ++events; });
  // Goes through Qt's own setEnabled(), so the control has to respect the widget's enabled flag.
  box->setEnabled(false);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(box->State(), 0);
  EXPECT_EQ(events, 0);
}

TEST(ResImage, ReloadsOnlyWhenTheIdChanges) {
  TclResImage img;
  EXPECT_TRUE(img.SetPicture(pic::kFolderIcon));
  EXPECT_TRUE(img.SetPicture(pic::kFolderIcon));
  // The second call with the same id succeeds without loading. Below, an unknown id returns false
  // but still counts as a load, which makes two.
  EXPECT_EQ(img.Loads(), 1);
  EXPECT_EQ(img.size(), QSize(16, 16));
  EXPECT_FALSE(img.SetPicture(99999));
  EXPECT_EQ(img.Loads(), 2);
}

QColor Pixel(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// Compares channel by channel, so a colour counts as near only if red, green and blue are each
// within the tolerance.
bool Near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(OrukProgressBar, GradientHeadAndLabelAt0_50_100) {
  QWidget w;
  auto* bar = new TclOrukProgressBar(&w);
  bar->SetPictures(pic::kMainBarBackground, pic::kMainBarHead);
  ASSERT_TRUE(bar->CreateParts());
  const int head = bar->HeadWidth();
  // The widths and pixel positions below build on this number, so the test stops here if the head
  // picture has another width.
  ASSERT_EQ(head, 10);
  // The gradient can use the track less the head: 656 - 10 = 646 pixels.
  const int full = TclOrukProgressBar::kTrackWidth - head;
  struct Case {
    double at;
    int width;
    const char* label;
  };
  // The width is held between 0 and full, but the label is not: -5 draws nothing and reads "-5%",
  // 130 fills the bar and reads "130%". Width and label round separately: 49.6 gives 320 pixels
  // (0.496 * 646 = 320.4) and the label "50%", while 50 itself gives 323.
  const Case cases[] = {{0, 0, "0%"}, {-5, 0, "-5%"}, {50, (full + 1) / 2, "50%"}, {49.6, int(std::lround(0.496 * full)), "50%"},
                        {100, full, "100%"}, {130, full, "130%"}};
  w.show();
  for (const Case& c : cases) {
    bar->SetPosition(c.at);
    EXPECT_EQ(bar->GradientWidth(), c.width) << c.at;
    // The head starts exactly where the gradient ends, so both are checked against the same width.
    EXPECT_EQ(bar->HeadLeft(), c.width) << c.at;
    EXPECT_EQ(bar->Label(), QString::fromLatin1(c.label)) << c.at;
  }
  const QColor start(111, 35, 38), end(160, 52, 46);
  const int y = bar->height() / 2;
  bar->SetPosition(0);
  QImage zero = bar->grab().toImage();
  for (int x : {2, 100, 400}) EXPECT_FALSE(Near(Pixel(zero, x, y), start, 30)) << "no gradient at 0 %, x " << x;
  bar->SetPosition(50);
  QImage half = bar->grab().toImage();
  const int gw = bar->GradientWidth();
  EXPECT_TRUE(Near(Pixel(half, 0, y), start, 3)) << Pixel(half, 0, y).name().toStdString();
  // At 50 the end colour is already reached at x 322. The gradient spans the filled part, not the
  // whole track, so its steepness changes with the position.
  EXPECT_TRUE(Near(Pixel(half, gw - 1, y), end, 3)) << Pixel(half, gw - 1, y).name().toStdString();
  // Halfway between the two colours: (111 + 160) / 2 is about 135 for red, and likewise 43 and 42.
  EXPECT_TRUE(Near(Pixel(half, gw / 2, y), QColor(135, 43, 42), 4)) << Pixel(half, gw / 2, y).name().toStdString();
  // Looks at x 353, which is 323 for the gradient, 10 for the head and 20 more to be clear of its
  // edge.
  EXPECT_FALSE(Near(Pixel(half, gw + head + 20, y), start, 30));  // track beyond the head
  bar->SetPosition(100);
  QImage all = bar->grab().toImage();
  EXPECT_TRUE(Near(Pixel(all, full - 1, y), end, 3));
  // The head sits at 656 minus its width; its pixels are not the gradient's.
  EXPECT_FALSE(Near(Pixel(all, full + head / 2, y), end, 30));
  EXPECT_EQ(bar->HeadLeft(), 656 - head);
}

TEST(FormMove, DragsTheWindowByTheMouseDistance) {
  QWidget w;
  w.resize(300, 200);
  auto* strip = new TclFormMove(&w);
  strip->setGeometry(0, 0, 300, 40);
  strip->SetParent(&w);
  w.move(100, 100);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(strip->cursor().shape(), Qt::SizeAllCursor);
  const QPoint start = w.pos();
  // Taken once, before any dragging. The strip moves with the window, so mapping from it later
  // would shift the screen points under the test.
  const QPoint origin = strip->mapToGlobal(QPoint(0, 0));
  // The mouse moves on the screen: global points stay put while the window follows it.
  auto send = [&](QEvent::Type type, QPoint screen, Qt::MouseButtons held) {
    // Worked out anew for each event, since the window may have moved since the last. After the
    // first move of (30, 20), the screen point (50, 35) is (20, 15) on the strip.
    QPoint local = strip->mapFromGlobal(origin + screen);
    QMouseEvent e(type, local, origin + screen, Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(strip, &e);
  };
  // Offscreen has no system move, so this is the fall-back path.
  send(QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
  ASSERT_TRUE(strip->Dragging());
  send(QEvent::MouseMove, QPoint(40, 30), Qt::LeftButton);
  // The mouse went from (10, 10) to (40, 30), so the window moves by the difference.
  EXPECT_EQ(w.pos(), start + QPoint(30, 20));
  send(QEvent::MouseButtonRelease, QPoint(50, 35), Qt::NoButton);
  // The release moves the window as well: from the press at (10, 10) to (50, 35) is (40, 25),
  // measured from the start of the drag and not from the last move.
  EXPECT_EQ(w.pos(), start + QPoint(40, 25));
  EXPECT_FALSE(strip->Dragging());
  // The strip keeps the window's width.
  w.resize(500, 200);
  // The strip was given 300 pixels by hand; it follows the window's resize without a call from the
  // test.
  EXPECT_EQ(strip->width(), 500);
}

TEST(ComboBox, OpensAboveWithRowsAndPicksAnItem) {
  QWidget w;
  w.resize(400, 400);
  auto* combo = new TclComboBox(&w);
  combo->SetPictures(pic::kComboNormal, pic::kComboHot, pic::kComboOpen, pic::kComboDisabled);
  // The list is taken from the combo box only after this has succeeded.
  ASSERT_TRUE(combo->CreateParts());
  combo->SetParent(&w);
  combo->move(20, 300);
  TclListBox* list = combo->List();
  const char* codes[] = {"ENG", "CHT", "CHS", "JPN", "KOR", "FRA", "DEU"};
  for (const char* code : codes)
    list->AddItem({ToQString(*GetNativeLanguageName(code)), nullptr, GetLanguageCharset(code),
                   QString::fromLatin1(GetLanguageFontName(code)), 12});
  // Selected before the change handler is attached, so it is not counted in changes.
  combo->SetItemIndex(0);
  int changes = 0;
  combo->SetOnChange([&](TclCustomControl*) { ++changes; });
  w.show();
  EXPECT_EQ(combo->size(), QSize(159, 24));
  EXPECT_EQ(combo->ShownPicture(), pic::kComboNormal);
  SendEnter(combo);
  EXPECT_EQ(combo->ShownPicture(), pic::kComboHot);

  struct Rows {
    int visible, expected;
  };
  // Ten rows are allowed but only seven items exist, so the list is 7 * 23 = 161 pixels high and
  // shows no empty rows.
  for (Rows r : {Rows{3, 3}, Rows{5, 5}, Rows{10, 7}}) {
    combo->SetVisibleRows(r.visible);
    QTest::mouseClick(combo, Qt::LeftButton);
    ASSERT_TRUE(combo->IsOpen());
    EXPECT_EQ(combo->ShownPicture(), pic::kComboOpen);
    EXPECT_EQ(list->height(), r.expected * 23);
    // QRect::bottom() is the last row inside the rectangle, hence the 1. With three rows the list
    // is 69 high and runs from y 231 to 299, touching the combo box at 300.
    EXPECT_EQ(list->geometry().bottom() + 1, combo->y());  // directly above
    EXPECT_EQ(list->x(), combo->x());
    QTest::mouseClick(combo, Qt::LeftButton);  // a second click closes
    EXPECT_FALSE(combo->IsOpen());
  }
  combo->SetOpenAbove(false);
  combo->Open();
  EXPECT_EQ(list->y(), combo->y() + combo->height());
  // Each item in its own font; picking one closes the list and reports the change.
  EXPECT_TRUE(list->ItemFont(1).families().contains(QStringLiteral("Noto Sans CJK TC")));
  EXPECT_TRUE(list->ItemFont(2).families().contains(QStringLiteral("Noto Sans CJK SC")));
  EXPECT_EQ(list->ItemFont(0).families().front(), QStringLiteral("Liberation Sans"));
  // Row 2 is "CHS", the third code added. The pick must close the list, take over the item's text
  // and font, and report exactly one change.
  QTest::mouseClick(list, Qt::LeftButton, {}, list->RowRect(2).center());
  EXPECT_FALSE(combo->IsOpen());
  EXPECT_EQ(combo->ItemIndex(), 2);
  EXPECT_EQ(combo->Text(), QStringLiteral("简体中文"));
  EXPECT_TRUE(combo->TextFont().families().contains(QStringLiteral("Noto Sans CJK SC")));
  EXPECT_EQ(changes, 1);
  combo->Open();
  // Hiding the combo box has to close the list as well, or it would stay behind on the window.
  combo->hide();
  EXPECT_FALSE(combo->IsOpen());
}

TEST(ListBox, ItemPicturesAndColours) {
  TclListBox list;
  // Room for exactly five rows of 23 pixels; the scrolling checks at the end depend on it.
  list.resize(159, 5 * 23);
  list.SetItemPictures(pic::kListItem, pic::kListItemHot, pic::kListItemSelected, pic::kListItemSelectedDisabled);
  const QColor normal(210, 210, 210), selected(255, 255, 255), disabled(100, 100, 100);
  list.SetTextColors(normal, selected, disabled);
  for (int i = 0; i < 8; ++i) list.AddItem({QString::number(i), nullptr, 0, QString(), 12});
  list.SetItemIndex(1);
  list.show();
  // Built by hand with no button held, so that row 2 becomes hot without being picked and row 1
  // stays selected.
  QMouseEvent move(QEvent::MouseMove, list.RowRect(2).center(), list.mapToGlobal(list.RowRect(2).center()),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&list, &move);
  EXPECT_EQ(list.HotIndex(), 2);
  EXPECT_EQ(list.PictureOf(0), pic::kListItem);
  EXPECT_EQ(list.PictureOf(1), pic::kListItemSelected);
  EXPECT_EQ(list.PictureOf(2), pic::kListItemHot);
  EXPECT_EQ(list.TextColorOf(1), selected);
  EXPECT_EQ(list.TextColorOf(2), normal);
  // Row 1 is still the selected item; only its special picture and colour are switched off.
  list.SetNoHighlight(true);
  EXPECT_EQ(list.PictureOf(1), pic::kListItem);
  EXPECT_EQ(list.TextColorOf(1), normal);
  list.SetNoHighlight(false);
  list.setEnabled(false);
  EXPECT_EQ(list.PictureOf(1), pic::kListItemSelectedDisabled);
  // A disabled list drops the hot look of row 2, while the selected row gets a disabled picture of
  // its own.
  EXPECT_EQ(list.PictureOf(2), pic::kListItem);
  EXPECT_EQ(list.TextColorOf(1), disabled);
  list.setEnabled(true);
  const int strip[3] = {pic::kScrollUp, pic::kScrollTrack, pic::kScrollDown};
  list.SetScrollStrip(5, strip, strip);
  // The strip takes 5 of the 159 pixels and leaves 154 for the items.
  EXPECT_EQ(list.ItemsWidth(), 154);
  list.ScrollTo(7);
  // Eight items with five visible rows allow a top index of at most 8 - 5 = 3. Row 7 is then the
  // fifth row shown, at 4 * 23 = 92.
  EXPECT_EQ(list.TopIndex(), 3);
  EXPECT_EQ(list.RowRect(7).top(), 4 * 23);
}

// A page that builds one control, hidden, on the list's window and shows it while current.
struct ButtonPage : clCustomPage {
  explicit ButtonPage(QPoint place) : place(place) {}
  bool Create() override {
    button = MakeCaptionButton(List()->Window());
    // An explicit hide is needed: Qt shows a window's children together with it unless they were
    // hidden by hand.
    button->hide();
    return true;
  }
  void Enter() override { button->show(); }
  void Leave() override { button->hide(); }
  void ApplyTexts() override { button->SetCaption(QStringLiteral("Next >")); }
  // Keeps the button 10 pixels from the window's right edge; only y comes from place, and its x is
  // not used.
  void Arrange() override { button->move(List()->Window()->width() - 10 - button->width(), place.y()); }
  QPoint place;
  TclImageCaptionButton* button = nullptr;
};

TEST(PageWidgets, PagesShareOneWindowAndShowOnlyTheCurrentControls) {
  QWidget window;
  window.resize(500, 400);
  clCustomPageList list(&window);
  auto* a = new ButtonPage(QPoint(0, 368));
  auto* b = new ButtonPage(QPoint(0, 300));
  ASSERT_TRUE(list.AddPage(a));
  ASSERT_TRUE(list.AddPage(b));
  window.show();
  EXPECT_EQ(a->button->parentWidget(), &window);
  // The window is visible by now, but no page has been entered, so neither button may appear.
  EXPECT_FALSE(a->button->isVisible());
  EXPECT_FALSE(b->button->isVisible());
  ASSERT_TRUE(list.ShowPage(a));
  EXPECT_TRUE(a->button->isVisible());
  EXPECT_FALSE(b->button->isVisible());
  // The button's left edge is 500 - 10 - 103 = 387, which shows that the page was arranged by the
  // time it was shown.
  EXPECT_EQ(a->button->geometry(), QRect(500 - 10 - 103, 368, 103, 20));
  ASSERT_TRUE(list.ShowPage(b));
  // Showing b must also leave a; both buttons sit on the same window, so a's would otherwise
  // remain visible.
  EXPECT_FALSE(a->button->isVisible());
  EXPECT_TRUE(b->button->isVisible());
  EXPECT_EQ(b->button->Caption(), QStringLiteral("Next >"));
}

}  // namespace
}  // namespace korv::ui

// SPDX-License-Identifier: GPL-3.0-or-later
// The object list and the page framework: list invariants and ownership, and the exact order of
// the pages' virtual calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/custompage.h"

namespace korv::ui {
namespace {

// Counts its own destructions through a pointer to a counter of the test, so a test can tell which
// members a list destroyed. The counter has to outlive the object, hence its declaration ahead of
// the objects in the tests.
struct Tracked : clNorvObject {
  explicit Tracked(int* deaths) : deaths(deaths) {}
  ~Tracked() override { ++*deaths; }
  int* deaths;
};

// Follows next from the head and checks at each step that previous names the member just visited,
// so one call verifies both link directions. The check is an EXPECT, which lets the walk go on and
// return the order even when a back link is wrong.
std::vector<clNorvObject*> Walk(const clNorvObjectList& l) {
  std::vector<clNorvObject*> out;
  clNorvObject* prev = nullptr;
  for (clNorvObject* o = l.Head(); o; o = o->next) {
    EXPECT_EQ(o->previous, prev);
    prev = o;
    out.push_back(o);
  }
  return out;
}

TEST(NorvObjectList, LinksAndUnlinks) {
  int deaths = 0;
  Tracked a(&deaths), b(&deaths), c(&deaths), d(&deaths);
  clNorvObjectList l;
  EXPECT_EQ(l.kind, 1);
  EXPECT_EQ(a.kind, 0);
  // A null member is ignored: the walk below finds just the four real ones.
  l.Append(nullptr);
  l.Append(&a);
  l.Append(&c);
  l.InsertAfter(&b, &a);
  // A null predecessor means the front of the list, so d ends up before a.
  l.InsertAfter(&d, nullptr);
  EXPECT_EQ(Walk(l), (std::vector<clNorvObject*>{&d, &a, &b, &c}));
  EXPECT_EQ(l.Last(), &c);
  EXPECT_EQ(l.Count(), 4);
  // The removals take a middle member, the head, the tail and finally the sole member, because
  // each position touches different end pointers.
  l.Remove(&b);
  EXPECT_EQ(Walk(l), (std::vector<clNorvObject*>{&d, &a, &c}));
  EXPECT_EQ(b.previous, nullptr);
  EXPECT_EQ(b.next, nullptr);
  l.Remove(&d);
  EXPECT_EQ(Walk(l), (std::vector<clNorvObject*>{&a, &c}));
  EXPECT_EQ(a.previous, nullptr);
  l.Remove(&c);
  EXPECT_EQ(l.Last(), &a);
  EXPECT_EQ(a.next, nullptr);
  l.Remove(&a);  // the head of a one-member list
  EXPECT_EQ(l.Head(), nullptr);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(deaths, 0);  // none was owned
}

TEST(NorvObjectList, ClearDestroysOnlyOwnMembers) {
  int deaths = 0;
  clNorvObjectList other;
  Tracked* foreign = new Tracked(&deaths);
  foreign->owner = &other;
  Tracked unowned(&deaths);
  {
    clNorvObjectList l;
    Tracked* own1 = new Tracked(&deaths);
    Tracked* own2 = new Tracked(&deaths);
    // Ownership is the owner field, not membership: the list destroys own1 and own2 and merely
    // unlinks the other two. The unowned member lives on the stack, so deleting it would be
    // undefined behaviour.
    own1->owner = own2->owner = &l;
    l.Append(own1);
    l.Append(foreign);
    l.Append(&unowned);
    l.Append(own2);
    l.Clear();
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(l.Head(), nullptr);
    EXPECT_EQ(foreign->next, nullptr);
    EXPECT_EQ(foreign->previous, nullptr);
    // Gives the destructor a member of another owner too; deaths must still be 2 afterwards.
    l.Append(foreign);
  }  // the destructor clears again
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(foreign->owner, &other);
  delete foreign;
}

// A page that records its virtual calls into a shared log.
struct RecordingPage : clCustomPage {
  // The log is borrowed and must outlive the page. With createOk false, Create still logs its call
  // before it reports failure.
  RecordingPage(std::string name, std::vector<std::string>* log, bool createOk = true)
      : name(std::move(name)), log(log), createOk(createOk) {}
  bool Create() override { log->push_back(name + ".Create"); return createOk; }
  void Enter() override {
    log->push_back(name + ".Enter");
    // Runs after the call is logged and while the list is still inside ShowPage, which lets a test
    // call back into the list.
    if (onEnter) onEnter();
  }
  void Leave() override { log->push_back(name + ".Leave"); }
  void ApplyTexts() override { log->push_back(name + ".ApplyTexts"); }
  void Arrange() override { log->push_back(name + ".Arrange"); }
  std::string name;
  std::vector<std::string>* log;
  bool createOk;
  std::function<void()> onEnter;
};

TEST(PageList, AddPageOrderAndFailure) {
  std::vector<std::string> log;
  clCustomPageList list;
  // The list takes over the pages, even one whose Create fails, so the test never deletes them.
  auto* a = new RecordingPage("a", &log);
  auto* bad = new RecordingPage("bad", &log, false);
  EXPECT_TRUE(list.AddPage(a));
  EXPECT_FALSE(list.AddPage(bad));
  EXPECT_FALSE(list.AddPage(nullptr));
  // A page that was created is put into the left state and arranged; a failed one gets no call
  // after Create, and null causes none at all.
  EXPECT_EQ(log, (std::vector<std::string>{"a.Create", "a.Leave", "a.Arrange", "bad.Create"}));
  EXPECT_EQ(a->owner, &list);
  EXPECT_EQ(a->List(), &list);
  EXPECT_EQ(list.Count(), 2);  // the failed page stays and is destroyed with the list
  EXPECT_EQ(list.Current(), nullptr);
}

TEST(PageList, SwitchLanguageChangeAndEdgeCases) {
  std::vector<std::string> log;
  clCustomPageList list;
  auto* a = new RecordingPage("a", &log);
  auto* b = new RecordingPage("b", &log);
  ASSERT_TRUE(list.AddPage(a));
  ASSERT_TRUE(list.AddPage(b));

  struct Step {
    const char* what;
    std::function<bool()> act;
    bool result;
    std::vector<std::string> calls;
  };
  // The steps build on each other: each starts with the page the previous one left current, so
  // their order matters.
  const Step steps[] = {
      {"first page", [&] { return list.ShowPage(a); }, true, {"a.ApplyTexts", "a.Arrange", "a.Enter"}},
      {"same page", [&] { return list.ShowPage(a); }, true, {}},
      {"switch", [&] { return list.ShowPage(b); }, true, {"a.Leave", "b.ApplyTexts", "b.Arrange", "b.Enter"}},
      {"language change", [&] { list.ApplyTexts(); return true; }, true, {"b.ApplyTexts", "b.Arrange"}},
      {"no page", [&] { return list.ShowPage(nullptr); }, true, {"b.Leave"}},
      {"language change without page", [&] { list.ApplyTexts(); return true; }, true, {}},
      {"back", [&] { return list.ShowPage(a); }, true, {"a.ApplyTexts", "a.Arrange", "a.Enter"}},
  };
  log.clear();
  for (const Step& s : steps) {
    log.clear();
    EXPECT_EQ(s.act(), s.result) << s.what;
    EXPECT_EQ(log, s.calls) << s.what;
    EXPECT_FALSE(list.Busy()) << s.what;
  }
  EXPECT_EQ(list.Current(), a);
}

TEST(PageList, ShowPageFromInsideEnterIsRefused) {
  std::vector<std::string> log;
  clCustomPageList list;
  auto* a = new RecordingPage("a", &log);
  auto* b = new RecordingPage("b", &log);
  ASSERT_TRUE(list.AddPage(a));
  ASSERT_TRUE(list.AddPage(b));
  bool inner = true;
  // The hook runs inside ShowPage(a). Since inner starts as true, a false afterwards proves that
  // the nested call was made and refused.
  a->onEnter = [&] {
    EXPECT_TRUE(list.Busy());
    inner = list.ShowPage(b);
  };
  log.clear();
  EXPECT_TRUE(list.ShowPage(a));
  EXPECT_FALSE(inner);
  EXPECT_EQ(list.Current(), a);
  // Neither a.Leave nor a call on b appears, so the refusal comes before any page is touched.
  EXPECT_EQ(log, (std::vector<std::string>{"a.ApplyTexts", "a.Arrange", "a.Enter"}));
  EXPECT_FALSE(list.Busy());
}

// Hands ok to its page as createOk, so a failing Create travels through AddPage and CreatePages to
// the result of Initialize.
struct CountingList : clCustomPageList {
  bool CreatePages() override {
    ++created;
    return AddPage(new RecordingPage("p", &log, ok));
  }
  int created = 0;
  bool ok = true;
  std::vector<std::string> log;
};

TEST(PageList, InitializeCreatesPagesAndReportsFailure) {
  CountingList good;
  EXPECT_TRUE(good.Initialize());
  EXPECT_EQ(good.created, 1);
  CountingList bad;
  bad.ok = false;
  EXPECT_FALSE(bad.Initialize());
}

}  // namespace
}  // namespace korv::ui

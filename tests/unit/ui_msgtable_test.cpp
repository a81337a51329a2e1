// SPDX-License-Identifier: GPL-3.0-or-later
// Language tables: the file parser, text expansion, the table list with its fall-backs, the
// user's language from the environment and the placeholder filling.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "ui/msgformat.h"
#include "ui/msgobject.h"
#include "ui/winmsglistutil.h"

namespace korv::ui {
namespace {

// Builds language files in memory and feeds them to the parser, to the table list and to the
// lookups, so no shipped file is needed. File turns text into little-endian UTF-16 bytes, Load
// parses them into one table, and Resources wraps several texts as the reader that
// CreateLanguageTables asks by resource id. For example, U+662F becomes the bytes 2F 66. Further
// tests cover the pieces around the tables: choosing the user's language from environment values,
// filling placeholders and the facts kept per language.
std::vector<uint8_t> File(std::u16string_view text, bool bom = true) {
  std::vector<uint8_t> b;
  if (bom) b = {0xFF, 0xFE};
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// The byte buffer is gone when this returns, so the tests rely on LoadFromBuffer keeping its own
// copy.
std::unique_ptr<clMsgObject> Load(std::u16string_view text) {
  auto t = std::make_unique<clMsgObject>();
  auto b = File(text);
  EXPECT_TRUE(t->LoadFromBuffer(b.data(), b.size()));
  return t;
}

// Copies the text at once, because GetText may hand out the work buffer, which a later call can
// overwrite. The marker keeps a missing text apart from other results.
std::u16string Text(clMsgObject& t, int id) {
  auto v = t.GetText(id);
  return v ? std::u16string(*v) : u"<none>";
}

TEST(MsgObject, ParsesLinesSeparatorsAndMalformedEntries) {
  auto tp = Load(
      u"20001\tEnglish\r\n"
      u"20002 Yes\r\n"          // a space separates too
      u"\r\n\r\n"               // empty lines are skipped
      u"20003\tNo\tmore\n"      // only the first separator counts
      u"\tstarts with tab\r"    // id 0
      u"noseparator\x1a"        // id 0
      u"20004\t\r\n"            // empty text: missing
      u"20005\tfirst\r\n20005\tsecond\r\n");
  clMsgObject& t = *tp;
  // Eight entries: three good lines, two with id 0, the empty 20004 and both lines of 20005. A
  // lone CR, a lone LF and the 0x1A unit each end a line, as CR LF does.
  ASSERT_EQ(t.Entries().size(), 8u);
  EXPECT_EQ(Text(t, 20001), u"English");
  EXPECT_EQ(Text(t, 20002), u"Yes");
  EXPECT_EQ(Text(t, 20003), u"No\tmore");
  EXPECT_EQ(t.Entries()[3].id, 0);
  EXPECT_EQ(t.Entries()[4].id, 0);
  // Id 0 marks a malformed line and cannot be looked up, although two entries carry it.
  EXPECT_FALSE(t.FindText(0).has_value());
  EXPECT_TRUE(t.FindText(20004).has_value());
  // FindText reports the entry as it is, even when empty; GetText treats an empty text as missing,
  // which lets a caller fall back to another language.
  EXPECT_EQ(Text(t, 20004), u"<none>");
  EXPECT_EQ(Text(t, 20005), u"first");
  EXPECT_EQ(Text(t, 42), u"<none>");
}

TEST(MsgObject, CrLfAndLfOnlyGiveTheSameEntries) {
  auto ap = Load(u"20001\tA\r\n20002\tB b\r\n20010\tC\r\n");
  clMsgObject& a = *ap;
  auto bp = Load(u"20001\tA\n20002\tB b\n20010\tC\n");
  clMsgObject& b = *bp;
  ASSERT_EQ(a.Entries().size(), b.Entries().size());
  for (size_t i = 0; i < a.Entries().size(); ++i) {
    EXPECT_EQ(a.Entries()[i].id, b.Entries()[i].id);
    EXPECT_EQ(a.EntryText(a.Entries()[i]), b.EntryText(b.Entries()[i]));
  }
}

TEST(MsgObject, IdsReadLikeAWideIntegerConversion) {
  auto tp = Load(u"20001x\tdigits then letters\r\n+20002\tplus\r\n-7\tminus\r\n99999999999\tbig\r\n");
  clMsgObject& t = *tp;
  EXPECT_EQ(t.Entries()[0].id, 20001);
  EXPECT_EQ(t.Entries()[1].id, 20002);
  EXPECT_EQ(t.Entries()[2].id, -7);
  // 99999999999 does not fit in 32 bits and stops at the largest value instead of wrapping round.
  EXPECT_EQ(t.Entries()[3].id, INT32_MAX);
}

// A text that needs no expansion is returned as a view into the loaded file, otherwise as a view
// into the work buffer. The decision skips doubled backslashes and doubled percents as pairs, but
// the expansion does not, which is why the same doubled backslash before n stays whole alone and
// gives a backslash and a line feed next to a real escape.
TEST(MsgObject, EscapesExpandIntoTheWorkBufferOthersStayInPlace) {
  struct Case {
    std::u16string text, expected;
    bool inPlace;
  };
  const Case cases[] = {
      {u"All data will be overwritten, \\nDo you want start clone ?",
       u"All data will be overwritten, \nDo you want start clone ?", false},
      {u"a\\r\\nb", u"a\r\nb", false},
      {u"doubled \\\\ and 100%%", u"doubled \\\\ and 100%%", true},
      {u"plain", u"plain", true},
      {u"%s does not support %s !", u"%s does not support %s !", false},  // lone % needs the buffer
      {u"other \\x stays", u"other \\x stays", false},
      {u"\\\\n", u"\\\\n", true},  // a doubled backslash alone needs no expansion
      {u"\\\\n \\n", u"\\\n \n", false},  // once expanded, unit by unit: "\\n" gives "\" + LF
      {u"ends in \\", u"ends in \\", false},
  };
  for (const Case& c : cases) {
    auto tp = Load(u"20042\t" + c.text + u"\r\n");
    clMsgObject& t = *tp;
    auto found = t.FindText(20042);
    auto got = t.GetText(20042);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::u16string(*got), c.expected) << std::string(c.text.begin(), c.text.end());
    // Equal addresses mean the text was not copied; comparing the contents could not tell the two
    // cases apart when nothing was changed.
    EXPECT_EQ(got->data() == found->data(), c.inPlace);
    if (!c.inPlace) {
      EXPECT_EQ(got->data(), t.WorkData());
      // The buffer holds at least twice the length plus 512: for the six units of a\r\nb that is
      // 524.
      EXPECT_GE(t.WorkSize(), 2 * c.text.size() + 512);
    }
  }
}

TEST(MsgObject, WorkBufferGrowsAndNeverShrinks) {
  std::u16string big(1000, u'a');
  auto tp = Load(u"1\t" + big + u"\\n\r\n2\tx\\n\r\n");
  clMsgObject& t = *tp;
  ASSERT_TRUE(t.GetText(1));
  size_t grown = t.WorkSize();
  // The text has 1002 units, 1000 letters and the two of the escape, so at least 2516 is needed.
  // The second text would need only 518, yet the size must stay as it was.
  EXPECT_GE(grown, 2 * 1002 + 512u);
  EXPECT_EQ(std::u16string(*t.GetText(2)), u"x\n");
  EXPECT_EQ(t.WorkSize(), grown);
}

// A file needs the byte-order mark and at least one unit after it: two bytes are refused, four are
// accepted, and a null pointer with size 0 is refused too.
TEST(MsgObject, RejectsWhatIsNotALanguageFile) {
  auto noBom = File(u"20001\tEnglish\r\n", false);
  auto onlyBom = File(u"");
  auto bomPlusOne = File(u"x");
  EXPECT_FALSE(clMsgObject::IsLanguageFile(noBom.data(), noBom.size()));
  EXPECT_FALSE(clMsgObject::IsLanguageFile(onlyBom.data(), onlyBom.size()));
  EXPECT_TRUE(clMsgObject::IsLanguageFile(bomPlusOne.data(), bomPlusOne.size()));
  EXPECT_FALSE(clMsgObject::IsLanguageFile(nullptr, 0));
}

// A program's resources: code -> file text.
ResourceReader Resources(std::map<int, std::u16string> files) {
  // The map is captured by value, so the reader stays usable after the argument is gone. An absent
  // id gives nullopt, meaning that the program does not carry that language.
  return [files](int id) -> std::optional<std::vector<uint8_t>> {
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return File(it->second);
  };
}

TEST(MsgTables, LoadsInOfferingOrderAndFallsBackToEnglish) {
  clMsgTables t;
  ASSERT_TRUE(t.CreateLanguageTables(
      Resources({{21002, u"20001\t简体中文\r\n20002\t是\r\n"},
                 {21000, u"20001\tEnglish\r\n20002\tYes\r\n20003\tNo\r\n"},
                 {21005, u"20001\tFrançais\r\n"},
                 {21008, u"20001\tItaliano\r\n"}}),
      "CHS"));
  std::vector<std::string> codes;
  for (clMsgObject* m : t.Tables()) codes.push_back(m->code);
  // The order follows the list of offered languages and not the resource numbers: Italian, 21008,
  // comes before French, 21005.
  EXPECT_EQ(codes, (std::vector<std::string>{"ENG", "CHS", "ITA", "FRA"}));
  EXPECT_EQ(t.GetLanguageCode(), "CHS");
  EXPECT_EQ(std::u16string(*t.GetMsg(20002)), u"是");
  EXPECT_EQ(std::u16string(*t.GetMsg(20003)), u"No");  // missing in CHS: English
  EXPECT_FALSE(t.GetMsg(20004).has_value());
  EXPECT_FALSE(t.GetMsg(0).has_value());
}

// The user's language is passed to CreateLanguageTables and the stored choice is applied
// afterwards with SelectLanguage, which changes nothing when the code is not carried. ENGLISH
// still selects ENG because the code is cut to three letters.
TEST(MsgTables, LanguageChoice) {
  const auto files = Resources({{21000, u"20001\tEnglish\r\n"}, {21001, u"20001\t繁體中文\r\n"}});
  struct Case {
    std::string user, stored, expected;
  };
  const Case cases[] = {
      {"CHT", "", "CHT"},
      {"DEU", "", "ENG"},     // a user language that is not carried: English
      {"", "", "ENG"},
      {"ENG", "CHT", "CHT"},  // the stored choice wins when carried
      {"CHT", "RUS", "CHT"},  // a stored code that is not carried leaves the user's language
      {"CHT", "ENGLISH", "ENG"},  // only the first three letters count
  };
  for (const Case& c : cases) {
    clMsgTables t;
    ASSERT_TRUE(t.CreateLanguageTables(files, c.user));
    if (!c.stored.empty()) t.SelectLanguage(c.stored);
    EXPECT_EQ(t.GetLanguageCode(), c.expected) << c.user << "/" << c.stored;
  }
}

// Two unusable files, English without its mark and 21003 with the mark alone, are left out without
// failing the whole load. With English gone, the first table in offering order, CHT, becomes the
// default.
TEST(MsgTables, DefaultIsTheFirstTableWithoutEnglishAndBadFilesAreSkipped) {
  clMsgTables t;
  std::map<int, std::u16string> files{{21001, u"20001\t繁體中文\r\n"}, {21002, u"20001\t简体中文\r\n"}};
  ResourceReader read = [files](int id) -> std::optional<std::vector<uint8_t>> {
    if (id == 21000) return File(u"20001\tEnglish\r\n", false);  // no byte-order mark
    if (id == 21003) return std::vector<uint8_t>{0xFF, 0xFE};     // 2 bytes only
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return File(it->second);
  };
  ASSERT_TRUE(t.CreateLanguageTables(read, ""));
  EXPECT_EQ(t.Tables().size(), 2u);
  EXPECT_EQ(std::string(t.Default()->code), "CHT");
  EXPECT_EQ(t.GetLanguageCode(), "CHT");
}

TEST(MsgTables, NoTablesGiveNothing) {
  clMsgTables t;
  EXPECT_FALSE(t.GetMsg(20001).has_value());
  EXPECT_EQ(t.GetLanguageCode(), "");
  // Finding no file at all still counts as success; the list is just empty, so lookups give
  // nothing and no language can be selected.
  ASSERT_TRUE(t.CreateLanguageTables(Resources({}), "ENG"));
  EXPECT_FALSE(t.GetMsg(20001).has_value());
  EXPECT_FALSE(t.SelectLanguage("ENG"));
}

// Null stands for an unset variable. LC_ALL is asked before LC_MESSAGES and LANG, and an empty
// value passes the question on, so "" with ko_KR.UTF-8 gives KOR. Chinese is traditional for TW,
// HK, MO or Hant and simplified otherwise. An unknown language gives an empty code, which the
// table list turns into its default.
TEST(UserLanguage, FromLocaleVariablesInOrder) {
  struct Case {
    const char *lcAll, *lcMessages, *lang, *expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_TW.UTF-8", "CHT"},
      {nullptr, nullptr, "zh_HK.UTF-8", "CHT"},
      {nullptr, nullptr, "zh_MO", "CHT"},
      {nullptr, nullptr, "zh_Hant_TW.UTF-8", "CHT"},
      {nullptr, nullptr, "zh-Hant", "CHT"},
      {nullptr, nullptr, "zh_CN.UTF-8", "CHS"},
      {nullptr, nullptr, "zh_SG", "CHS"},
      {nullptr, nullptr, "zh", "CHS"},
      {nullptr, nullptr, "C", "ENG"},
      {nullptr, nullptr, "C.UTF-8", "ENG"},
      {nullptr, nullptr, "POSIX", "ENG"},
      {nullptr, nullptr, "fr_FR@euro", "FRA"},
      {nullptr, nullptr, "de_DE.UTF-8", "DEU"},
      {nullptr, nullptr, "xx_YY", ""},
      {nullptr, nullptr, nullptr, ""},
      {"ja_JP.UTF-8", "ko_KR", "ru_RU", "JPN"},   // LC_ALL first
      {"", "ko_KR.UTF-8", "ru_RU", "KOR"},        // empty counts as unset
      {nullptr, nullptr, "ru_RU.UTF-8", "RUS"},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the result does not depend on the machine that
    // runs the test.
    auto env = [&c](const char* name) -> const char* {
      if (std::string(name) == "LC_ALL") return c.lcAll;
      if (std::string(name) == "LC_MESSAGES") return c.lcMessages;
      if (std::string(name) == "LANG") return c.lang;
      return nullptr;
    };
    EXPECT_EQ(UserLanguageCode(env), c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

// Arguments are used up in order, whichever placeholder asks for them: %i takes the text and %s
// the number 7. With one argument for four %s, the last three give nothing and the three spaces
// remain. Sequences such as %n or %08.3f are copied as they are and use no argument.
TEST(MsgFormat, FillsPlaceholdersWithoutPrintf) {
  struct Case {
    std::u16string format;
    std::vector<MsgArg> args;
    std::u16string expected;
  };
  const std::u16string k = u"Korvanthel";
  const Case cases[] = {
      {u"%s does not support %s !", {k, std::u16string(u"Linux")}, u"Korvanthel does not support Linux !"},
      {u"%i%%", {int64_t{50}}, u"50%"},
      {u"%s %s %s %s", {k}, u"Korvanthel   "},                 // missing arguments give nothing
      {u"%n%x%08.3f%", {k}, u"%n%x%08.3f%"},                  // anything else is copied
      {u"%i and %s", {k, int64_t{7}}, u"Korvanthel and 7"},   // kinds are forgiven
      {u"no placeholders", {k}, u"no placeholders"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMsg(c.format, c.args), c.expected);
}

TEST(MsgFormat, LineEndsBecomeLf) {
  EXPECT_EQ(NormalizeLineEnds(u"a\r\nb\rc\nd\r"), u"a\nb\nc\nd\n");
  // The first CR stands alone and the second belongs to the LF, so three units give two line
  // feeds.
  EXPECT_EQ(NormalizeLineEnds(u"\r\r\n"), u"\n\n");
}

}  // namespace
}  // namespace korv::ui

namespace korv::ui {
namespace {

// The empty code shows the fall-back for an unknown language: the same font as English but charset
// 1 instead of 0.
TEST(LanguageFacts, FontsCharsetsAndNativeNames) {
  struct Case {
    const char* code;
    const char* font;
    int charset;
  };
  const Case cases[] = {
      {"ENG", "Liberation Sans", 0}, {"CHT", "Noto Sans CJK TC", 136}, {"CHS", "Noto Sans CJK SC", 134},
      {"JPN", "Noto Sans CJK JP", 128}, {"KOR", "Noto Sans CJK KR", 129}, {"RUS", "Liberation Sans", 204},
      {"", "Liberation Sans", 1},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(GetLanguageFontName(c.code), c.font) << c.code;
    EXPECT_EQ(GetLanguageCharset(c.code), c.charset) << c.code;
  }
  EXPECT_EQ(*GetNativeLanguageName("CHT"), u"繁體中文");
  EXPECT_FALSE(GetNativeLanguageName("XYZ").has_value());
  EXPECT_EQ(FindLanguage("RUS")->resource, 21013);
  EXPECT_EQ(FindLanguage("RUS")->lcid, 1049);
  // Guards the size of the offering list; adding or removing a language means changing this number
  // too.
  EXPECT_EQ(LoadOrder().size(), 31u);
}

}  // namespace
}  // namespace korv::ui

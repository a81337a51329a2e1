// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped language files: their bytes, what the real parser makes of them, the same ids,
// placeholders and escapes in every language, the scripts of the Chinese files, and texts that
// fit the controls that show them.
#include <QFile>
#include <QFontMetrics>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ui/msgobject.h"
#include "ui/uistyle.h"
#include "ui/winmsglistutil.h"

namespace korv::ui {
namespace {

// Checks the shipped language files by walking a table of sets, one per program, and the language
// codes each carries. ReadShipped fetches a file's bytes from the source tree, and Parse runs them
// through the real parser into a map from id to text, with escapes left unexpanded. Most tests
// compare these maps with English, with fixed texts or with control sizes, while the byte-level
// test and the embedded-resource test look at the raw bytes. A code added to the table is picked
// up by the loops but also needs its own name in EveryLanguageMatchesEnglish.
struct LangSet {
  const char* set;
  std::vector<const char*> codes;
};
const LangSet kSets[] = {
    {"korvanthel", {"ENG", "CHT", "CHS"}},
    {"setup", {"ENG", "CHT", "CHS", "JPN", "KOR", "FRA", "DEU", "ESN", "RUS"}},
};

// A file that cannot be opened is recorded as a failure and gives empty bytes, so the caller goes
// on and its own checks fail as well.
QByteArray ReadShipped(const char* set, const char* code) {
  QFile f(QStringLiteral(KORV_SOURCE_DIR "/resources/lang/%1/%2.lng").arg(set, code));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
  return f.readAll();
}

std::map<int, QString> Parse(const QByteArray& bytes) {
  clMsgObject t;
  EXPECT_TRUE(t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::map<int, QString> out;
  for (const MsgEntry& e : t.Entries()) {
    // The parser gives id 0 to a line without a usable number or separator, so this catches
    // malformed lines.
    EXPECT_NE(e.id, 0);
    EXPECT_EQ(out.count(e.id), 0u) << "repeated id " << e.id;
    EXPECT_GT(e.length, 0u) << "empty text " << e.id;
    out[e.id] = ToQString(t.EntryText(e));
  }
  return out;
}

// The placeholders and escapes of a text, in order.
QStringList Markers(const QString& text) {
  static const QRegularExpression re(QStringLiteral(R"(%%|%[sidu]|\\[nr\\])"));
  QStringList out;
  for (auto it = re.globalMatch(text); it.hasNext();) out << it.next().captured();
  return out;
}

TEST(LanguageFiles, BytesAreUtf16WithBomCrLfAndAscendingIds) {
  for (const LangSet& s : kSets) {
    for (const char* code : s.codes) {
      SCOPED_TRACE(std::string(s.set) + "/" + code);
      QByteArray b = ReadShipped(s.set, code);
      // Guards the indexing below: a file needs more than the two mark bytes.
      ASSERT_GT(b.size(), 2);
      ASSERT_EQ(uint8_t(b[0]), 0xFF);
      ASSERT_EQ(uint8_t(b[1]), 0xFE);
      ASSERT_EQ(b.size() % 2, 0);
      QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(b.constData() + 2), (b.size() - 2) / 2);
      ASSERT_TRUE(text.endsWith(QLatin1String("\r\n")));
      QStringList lines = text.split(QStringLiteral("\r\n"));
      // The text ends in CR LF, so split leaves one empty piece after the last line; it is dropped
      // here, while an empty line elsewhere still fails the tab check.
      lines.removeLast();
      int previous = 0;
      for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n'))) << line.toStdString();
        int tab = line.indexOf(QLatin1Char('\t'));
        ASSERT_GT(tab, 0) << line.toStdString();
        // toInt gives 0 for anything that is not a whole number, and that fails the next check
        // because previous starts at 0. Strictly rising ids also rule out duplicates.
        int id = line.left(tab).toInt();
        EXPECT_GT(id, previous) << line.toStdString();
        previous = id;
      }
    }
  }
}

TEST(LanguageFiles, EveryLanguageMatchesEnglish) {
  const std::map<std::string, QString> ownNames = {
      {"ENG", "English"}, {"CHT", "繁體中文"}, {"CHS", "简体中文"}, {"JPN", "日本語"}, {"KOR", "한국어"},
      {"FRA", "Français"}, {"DEU", "Deutsch"}, {"ESN", "Español"}, {"RUS", "Русский"}};
  for (const LangSet& s : kSets) {
    std::map<int, QString> eng = Parse(ReadShipped(s.set, "ENG"));
    for (const char* code : s.codes) {
      SCOPED_TRACE(std::string(s.set) + "/" + code);
      std::map<int, QString> lang = Parse(ReadShipped(s.set, code));
      std::set<int> engIds, ids;
      for (auto& [id, t] : eng) engIds.insert(id);
      for (auto& [id, t] : lang) ids.insert(id);
      EXPECT_EQ(ids, engIds);
      for (auto& [id, t] : lang) {
        // Indexing eng with an unknown id would insert an empty text, so extra ids are left to the
        // set comparison above.
        if (eng.count(id)) {
          EXPECT_EQ(Markers(t), Markers(eng[id])) << id << " " << t.toStdString();
        }
      }
      // A missing 20001 reads as an empty string here and fails. A code without an entry in
      // ownNames makes at() throw.
      EXPECT_EQ(lang[20001], ownNames.at(code));
    }
  }
}

// The two programs use some of the same ids for different texts, as 20012 shows, so a set cannot
// stand in for the other. The expected 20042 keeps its backslash and n as two characters because
// Parse does not expand escapes.
TEST(LanguageFiles, EnglishHasTheProgramsCommonTexts) {
  std::map<int, QString> app = Parse(ReadShipped("korvanthel", "ENG"));
  std::map<int, QString> setup = Parse(ReadShipped("setup", "ENG"));
  EXPECT_EQ(app[20012], "%s does not support %s !");
  EXPECT_EQ(setup[20012], "%s does not support %s.");
  EXPECT_EQ(app[20042], "All data on the target disk will be overwritten, \\nDo you want start clone ?");
  EXPECT_EQ(app[20006], "Close");
  EXPECT_EQ(setup.count(20006), 0u);
  EXPECT_EQ(app.count(20056), 0u);  // the cloning program's dialogs have no caption text
  EXPECT_EQ(setup[20056], "Warning");
  EXPECT_EQ(setup[20034], "Licensing Agreement of %s ");
}

TEST(LanguageFiles, EmbeddedFilesAreTheShippedOnes) {
  for (const LangSet& s : kSets) {
    ResourceReader read = LanguageResources(s.set);
    for (const char* code : s.codes) {
      // Both sets look up a language by the same resource number; the reader made for the set
      // decides whose file is returned.
      auto bytes = read(FindLanguage(code)->resource);
      ASSERT_TRUE(bytes.has_value()) << s.set << "/" << code;
      QByteArray b = ReadShipped(s.set, code);
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(bytes->data()), bytes->size()), b);
    }
  }
}

// Runs opencc with `config` over the file's texts; empty on failure.
QString OpenCc(const char* config, const QString& input) {
  QProcess p;
  p.start(QStringLiteral("opencc"), {QStringLiteral("-c"), QString::fromLatin1(config)});
  if (!p.waitForStarted(5000)) return {};
  p.write(input.toUtf8());
  // Closing the channel gives opencc its end of input; without it the program could wait for more
  // until the 20 second limit.
  p.closeWriteChannel();
  if (!p.waitForFinished(20000) || p.exitCode() != 0) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Looks for characters of the wrong script by converting a file into the script it should already
// have: t2s must leave the simplified file unchanged, and s2tw the traditional one.
TEST(LanguageFiles, ChineseScriptsAreConsistent) {
  if (QStandardPaths::findExecutable(QStringLiteral("opencc")).isEmpty())
    GTEST_SKIP() << "opencc is not installed (scripts/setup-deps.sh installs it)";
  // Conversions that differ for a good reason: none at present. Entries would be
  // {set, code, id} with the reason beside them.
  for (const LangSet& s : kSets) {
    for (auto [code, config] : {std::pair{"CHS", "t2s"}, std::pair{"CHT", "s2tw"}}) {
      std::map<int, QString> texts = Parse(ReadShipped(s.set, code));
      QString joined;
      // Texts are joined so that opencc runs once per file, and the id in front of each shows
      // which text a difference belongs to.
      for (auto& [id, t] : texts) joined += QString::number(id) + QLatin1Char('\t') + t + QLatin1Char('\n');
      QString converted = OpenCc(config, joined);
      ASSERT_FALSE(converted.isEmpty()) << config;
      EXPECT_EQ(converted.toStdString(), joined.toStdString()) << s.set << "/" << code << " changes under " << config;
    }
  }
}

// Width and height of the controls the texts appear in, and their font size.
struct Fit {
  const char* set;
  std::vector<int> ids;
  int width, height, pixels;
  bool wrap;
  const char* where;
};

TEST(LanguageFiles, TextsFitTheirControls) {
  // The subtracted 8 or 6 is room kept free inside a button, so a 100 pixel button allows 92
  // pixels of text. The message size of 231 by 89 is the one the dialog test expects of its label.
  const Fit fits[] = {
      {"korvanthel", {20002, 20003, 20004, 20005, 20006, 20047}, 100 - 8, 26, 13, false, "dialog button"},
      {"korvanthel", {20040, 20041, 20042, 20043, 20044, 20071}, 231, 89, 14, true, "dialog message"},
      {"korvanthel", {20081, 20082, 20026}, 100 - 8, 26, 13, false, "main window button"},
      {"korvanthel", {20085}, 100 - 8, 26, 13, false, "browse button"},
      {"setup", {20002, 20003, 20004, 20005, 20020, 20021, 20022, 20023, 20030, 20031}, 103 - 6, 20, 13, false, "setup button"},
      {"setup", {20028, 20029}, 137 - 6, 20, 13, false, "reboot button"},
      {"setup", {20056}, 240, 22, 14, false, "dialog caption"},
      {"setup", {20011, 20012, 20038, 20039, 20041}, 231, 89, 14, true, "dialog message"},
  };
  const QStringList args = {QStringLiteral("Korvanthel"), QStringLiteral("1.00.07"), QStringLiteral("1.00.08")};
  for (const Fit& f : fits) {
    for (const LangSet& s : kSets) {
      // Compared as strings, since comparing the two char pointers would compare addresses.
      if (std::string(s.set) != f.set) continue;
      for (const char* code : s.codes) {
        std::map<int, QString> texts = Parse(ReadShipped(s.set, code));
        QFontMetrics fm(LanguageFont(code, f.pixels));
        for (int id : f.ids) {
          QString t = texts[id];
          // The longer escape goes first. If the short one were replaced first, the text a\r\nb
          // would keep a visible \r before the line break.
          t.replace(QLatin1String("\\r\\n"), QLatin1String("\n")).replace(QLatin1String("\\n"), QLatin1String("\n"));
          int arg = 0;
          while (t.contains(QLatin1String("%s"))) t.replace(t.indexOf(QLatin1String("%s")), 2, args[qMin(arg++, 2)]);
          // The 1000 pixel height lets wrapped text grow freely, so its real height can be
          // compared with the control. The width still needs checking because a single word wider
          // than the control is not broken.
          QRect r = f.wrap ? fm.boundingRect(QRect(0, 0, f.width, 1000), Qt::TextWordWrap, t)
                           : fm.boundingRect(t);
          EXPECT_LE(r.width(), f.width) << f.where << " " << s.set << "/" << code << " " << id << " " << t.toStdString();
          EXPECT_LE(r.height(), f.height) << f.where << " " << s.set << "/" << code << " " << id << " " << t.toStdString();
        }
      }
    }
  }
}

}  // namespace
}  // namespace korv::ui

// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/uistyle.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QPalette>
#include <QStyleFactory>

namespace korv::ui {

namespace {
// Fonts, colours, message texts and embedded files reach the windows through these helpers. Texts
// go from the language tables through line-end conversion into QString. Pictures pass through a
// cache that lives as long as the program, and the id held here is made to read as missing. It
// starts at 0, so picture 0 is missing by default.
int g_missingPicture = 0;
}

QFont LanguageFont(std::string_view code, int pixels, bool bold) {
  QFont f;
  QStringList families{QStringLiteral("Liberation Sans")};
  QString script = QString::fromLatin1(GetLanguageFontName(code));
  // For languages without a CJK family the script font is the base font itself, which must not be
  // listed twice.
  if (script != families.front()) families << script;
  f.setFamilies(families);
  f.setPixelSize(pixels);
  f.setBold(bold);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

QFont CurrentFont(int pixels, bool bold) { return LanguageFont(GetLanguageCode(), pixels, bold); }

void ApplyApplicationStyle(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor window(9, 3, 3), text(210, 210, 210), base(22, 22, 22);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(30, 30, 30));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(40, 40, 40));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, QColor(111, 35, 38));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(240, 240, 240));
  p.setColor(QPalette::ToolTipText, Qt::black);
  // setColor without a group writes all colour groups, so the disabled greys must come after the
  // general colours.
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(100, 100, 100));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(100, 100, 100));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(100, 100, 100));
  app.setPalette(p);
  app.setFont(LanguageFont("ENG", 14));
}

QString ToQString(std::u16string_view s) {
  // The length is passed because a view need not end in a zero.
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

std::u16string ToU16(const QString& s) { return s.toStdU16String(); }

QString Msg(int32_t id) {
  auto t = GetMsg(id);
  return t ? ToQString(NormalizeLineEnds(*t)) : QString();
}

QString MsgFormat(int32_t id, const std::vector<MsgArg>& args) {
  auto t = GetMsg(id);
  if (!t) return QString();
  return ToQString(NormalizeLineEnds(FormatMsg(*t, args)));
}

QPixmap Picture(int id, qreal dpr) {
  // Tested before the cache, so a picture loaded earlier can also read as missing.
  if (id < 0 || id == g_missingPicture) return QPixmap();
  static QHash<qint64, QPixmap> cache;
  const bool hi = dpr > 1.0;
  // Each id has two slots: id 5 uses key 10 at ratio 1 and key 11 above it. A ratio of 1.5 also
  // takes the @2x file.
  const qint64 key = qint64(id) * 2 + (hi ? 1 : 0);
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  QPixmap pm(QStringLiteral(":/binres/%1%2.png").arg(id).arg(hi ? "@2x" : ""));
  if (!pm.isNull()) pm.setDevicePixelRatio(hi ? 2.0 : 1.0);
  // Null pixmaps are stored too, so a missing file is looked for only once per slot.
  cache.insert(key, pm);
  return pm;
}

void SetMissingPictureForTest(int id) { g_missingPicture = id; }

ResourceReader LanguageResources(const char* set) {
  QString prefix = QStringLiteral(":/lang/%1/").arg(QString::fromLatin1(set));
  // The prefix is captured by value, so the reader stays valid after this call. An empty file
  // gives an empty vector, not nullopt.
  return [prefix](int id) -> std::optional<std::vector<uint8_t>> {
    QFile f(prefix + QString::number(id));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
  };
}

}  // namespace korv::ui

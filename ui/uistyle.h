// SPDX-License-Identifier: GPL-3.0-or-later
// The look shared by every window: Fusion with one palette, fonts in pixel sizes, TColor
// conversion, message texts as QString and the embedded pictures and language files.
#pragma once
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/msgformat.h"
#include "ui/winmsglistutil.h"

class QApplication;

namespace korv::ui {

// A VCL TColor is 0x00BBGGRR: red in the lowest byte.
inline QColor FromTColor(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline uint32_t ToTColor(const QColor& c) {
  return uint32_t(c.red()) | (uint32_t(c.green()) << 8) | (uint32_t(c.blue()) << 16);
}

// A font of `pixels` pixel height (a VCL height of -n is n pixels) for the language `code`:
// "Liberation Sans" first, then the CJK family of the language where it has one.
QFont LanguageFont(std::string_view code, int pixels, bool bold = false);
// LanguageFont for the current language.
QFont CurrentFont(int pixels, bool bold = false);

// Fusion style and the one palette of the window programs.
void ApplyApplicationStyle(QApplication& app);

// GetMsg as a QString with line ends made LF; empty when the id has no text.
QString Msg(int32_t id);
// Msg with its placeholders filled by FormatMsg.
QString MsgFormat(int32_t id, const std::vector<MsgArg>& args);
QString ToQString(std::u16string_view s);
std::u16string ToU16(const QString& s);

// The picture `id` for a device pixel ratio (the @2x file above 1); a null pixmap when the
// program does not carry it. Cached per id and ratio.
QPixmap Picture(int id, qreal dpr = 1.0);
// Set a picture id that reads as missing (tests of the fall-backs); 0 clears it.
void SetMissingPictureForTest(int id);

// The language files of a program's set ("korvanthel" or "setup") embedded with Qt's resources.
ResourceReader LanguageResources(const char* set);

}  // namespace korv::ui

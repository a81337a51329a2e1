// SPDX-License-Identifier: GPL-3.0-or-later
// The screenshot harness's registration point. A window module adds a source file to the
// korv_screenshots program (target_sources(korv_screenshots PRIVATE ...)) that registers its
// windows with KORV_SCREENSHOTS; the harness runs every registration once per language and
// saves what it is given as "<name>-<lang>-<ratio>x.png".
#pragma once
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace korv::ui {

class ShotContext {
 public:
  virtual ~ShotContext() = default;
  // "eng", "cht" or "chs"; the language tables of the current set have it selected.
  virtual QString Language() const = 0;
  virtual int Ratio() const = 0;
  // Loads a program's language set ("korvanthel" or "setup") with the current language.
  virtual void UseLanguageSet(const char* set) = 0;
  // Shows the window if needed, lets it paint and writes its picture.
  virtual void Save(QWidget* window, const QString& name) = 0;
};

using ShotFunction = std::function<void(ShotContext&)>;

struct ShotEntry {
  std::string name;
  ShotFunction run;
};

std::vector<ShotEntry>& ScreenshotRegistry();

struct ShotRegistrar {
  ShotRegistrar(const char* name, ShotFunction run) {
    ScreenshotRegistry().push_back({name, std::move(run)});
  }
};

// Sends the events that make a control hot or pressed, as the mouse would.
void SendEnter(QWidget* w);
void SendLeave(QWidget* w);
void SendPress(QWidget* w);
void SendRelease(QWidget* w);

}  // namespace korv::ui

#define KORV_SHOT_CAT2(a, b) a##b
#define KORV_SHOT_CAT(a, b) KORV_SHOT_CAT2(a, b)
// KORV_SCREENSHOTS(name) { ... ctx.Save(window, "file-stem"); }
#define KORV_SCREENSHOTS(name)                                                             \
  static void KORV_SHOT_CAT(korvShot_, name)(::korv::ui::ShotContext & ctx);               \
  static ::korv::ui::ShotRegistrar KORV_SHOT_CAT(korvShotReg_, name)(#name,                \
                                                                     &KORV_SHOT_CAT(korvShot_, name)); \
  static void KORV_SHOT_CAT(korvShot_, name)(::korv::ui::ShotContext & ctx)

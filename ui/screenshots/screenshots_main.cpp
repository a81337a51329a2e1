// SPDX-License-Identifier: GPL-3.0-or-later
// korv_screenshots: writes a PNG of every registered window in English, Traditional and
// Simplified Chinese at the screen's device pixel ratio (set QT_SCALE_FACTOR=2 for 2x).
//   korv_screenshots OUTDIR            every registration, files "<name>-<lang>-<ratio>x.png"
//   korv_screenshots --screen OUTDIR   shows the message dialog and the controls on the real
//                                      screen and grabs the whole screen (run under xvfb-run)
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <cstdio>

#include "ui/screenshotregistry.h"
#include "ui/uistyle.h"
#include "ui/winmsglistutil.h"

namespace {

using namespace korv::ui;

class Context : public ShotContext {
 public:
  Context(QString out, QString lang, int ratio) : out_(std::move(out)), lang_(std::move(lang)), ratio_(ratio) {}
  QString Language() const override { return lang_; }
  int Ratio() const override { return ratio_; }
  void UseLanguageSet(const char* set) override {
    MsgTables().CreateLanguageTables(LanguageResources(set), "");
    MsgTables().SelectLanguage(lang_.toUpper().toStdString());
  }
  void Save(QWidget* w, const QString& name) override {
    if (!w->isVisible()) w->show();
    QCoreApplication::processEvents();
    QString file = QStringLiteral("%1/%2-%3-%4x.png").arg(out_, name, lang_).arg(ratio_);
    if (!w->grab().save(file)) {
      std::fprintf(stderr, "korv_screenshots: cannot write %s\n", qPrintable(file));
      ++failures;
    }
    ++written;
  }
  int written = 0;
  int failures = 0;

 private:
  QString out_, lang_;
  int ratio_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Korvanthel"));
  ApplyApplicationStyle(app);
  QStringList args = app.arguments().mid(1);
  const bool screen = !args.isEmpty() && args.front() == QLatin1String("--screen");
  if (screen) args.pop_front();
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: korv_screenshots [--screen] OUTDIR\n");
    return 2;
  }
  const QString out = args.front();
  QDir().mkpath(out);
  const int ratio = static_cast<int>(std::lround(app.devicePixelRatio()));

  if (screen) {
    // One real window on the X screen: the framework's panel of controls with a dialog over it.
    Context ctx(out, QStringLiteral("eng"), ratio);
    for (const ShotEntry& e : ScreenshotRegistry()) {
      if (e.name != "screen_proof") continue;
      ctx.UseLanguageSet("korvanthel");
      e.run(ctx);
    }
    QTest::qWait(300);
    QPixmap shot = app.primaryScreen()->grabWindow(0);
    QString file = QStringLiteral("%1/xcb-screen-eng-%2x.png").arg(out).arg(ratio);
    if (shot.isNull() || !shot.save(file)) {
      std::fprintf(stderr, "korv_screenshots: cannot grab the screen\n");
      return 1;
    }
    std::printf("korv_screenshots: %s (%s)\n", qPrintable(file), qPrintable(app.platformName()));
    return 0;
  }

  int written = 0, failures = 0;
  for (const char* lang : {"eng", "cht", "chs"}) {
    Context ctx(out, QString::fromLatin1(lang), ratio);
    for (const ShotEntry& e : ScreenshotRegistry()) {
      if (e.name == "screen_proof") continue;
      ctx.UseLanguageSet("korvanthel");
      e.run(ctx);
    }
    written += ctx.written;
    failures += ctx.failures;
  }
  std::printf("korv_screenshots: %d pictures in %s\n", written, qPrintable(out));
  return failures ? 1 : 0;
}

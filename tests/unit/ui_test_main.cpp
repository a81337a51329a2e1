// SPDX-License-Identifier: GPL-3.0-or-later
// Main of the window framework's tests: one QApplication on the offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include "ui/uistyle.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Korvanthel"));
  korv::ui::ApplyApplicationStyle(app);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// SPDX-License-Identifier: GPL-3.0-or-later
// A language set is only resources; this unit gives its library a source file.
namespace korv::ui {
int LanguageSetMarker() { return 0; }
}  // namespace korv::ui

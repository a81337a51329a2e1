// SPDX-License-Identifier: GPL-3.0-or-later
// Resource ids of the cloning program's own pictures beyond the shared set (ui/pictureids.h).
// Each exists at 1x and 2x under app/pictures, made by korv_apppicgen.
#pragma once

namespace korv::app::pic {

constexpr int kDiskIcon = 22450;        // 48 x 48 ordinary disk
constexpr int kSsdIcon = 22451;         // 48 x 48 solid-state disk
constexpr int kImageIcon = 22452;       // 48 x 48 disk image file
constexpr int kGear = 22453;            // 22 x 22 settings button: normal, hot, pressed
constexpr int kGearHot = 22454;
constexpr int kGearPressed = 22455;
constexpr int kRemove = 22456;          // 26 x 26 remove button of a target item: normal, hot, pressed, disabled
constexpr int kRemoveHot = 22457;
constexpr int kRemovePressed = 22458;
constexpr int kRemoveDisabled = 22459;
constexpr int kSourceHeader = 22460;    // 752 x 28 header strip of the source window
constexpr int kTargetHeader = 22461;    // 598 x 28 header strip of the target window
constexpr int kTargetDecoration = 22462;  // 532 x 272 panel behind the clone choices
constexpr int kLanguageBackground = 22463;  // 287 x 173

}  // namespace korv::app::pic

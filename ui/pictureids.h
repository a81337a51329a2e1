// SPDX-License-Identifier: GPL-3.0-or-later
// Resource ids of the pictures the window programs carry. Every picture exists at 1x
// (resources/pictures/<id>.png) and 2x (<id>@2x.png); both are made by ui/pictures/picgen.
#pragma once

namespace korv::ui::pic {

// Shared with the installer and the uninstaller.
constexpr int kSetupBackground = 21200;   // 500 x 400
constexpr int kSetupLogo = 21201;         // 96 x 96
constexpr int kClearBox = 21211;          // 16 x 16 check box pictures
constexpr int kClearBoxHot = 21212;
constexpr int kClearBoxDisabled = 21213;
constexpr int kTickedBox = 21214;
constexpr int kTickedBoxHot = 21215;
constexpr int kTickedBoxDisabled = 21216;
constexpr int kSetupHeader = 21301;       // 466 x 48
constexpr int kStepConnector = 21302;     // 13 x 9
constexpr int kStepCircle = 21303;        // 23 x 23
constexpr int kStepCircleLit = 21304;     // 23 x 23
constexpr int kSetupButton = 21310;       // 103 x 20: normal, hot, pressed, disabled
constexpr int kSetupButtonHot = 21311;
constexpr int kSetupButtonPressed = 21312;
constexpr int kSetupButtonDisabled = 21313;
constexpr int kFolderIcon = 21314;        // 16 x 16
constexpr int kComboNormal = 21315;       // 159 x 24
constexpr int kComboHot = 21316;
constexpr int kComboOpen = 21317;
constexpr int kComboDisabled = 21318;
constexpr int kScrollUp = 21320;          // 5 x 5 scroll strip: top, track, bottom
constexpr int kScrollTrack = 21321;
constexpr int kScrollDown = 21322;
constexpr int kScrollUpDisabled = 21323;
constexpr int kScrollTrackDisabled = 21324;
constexpr int kScrollDownDisabled = 21325;
constexpr int kListItem = 21334;          // 159 x 23 list item backgrounds
constexpr int kListItemHot = 21335;
constexpr int kListItemSelectedDisabled = 21336;
constexpr int kListItemSelected = 21337;
constexpr int kSetupMask = 21339;         // 500 x 400, semi-transparent
constexpr int kRebootButton = 21340;      // 137 x 20: normal, hot, pressed, disabled
constexpr int kRebootButtonHot = 21341;
constexpr int kRebootButtonPressed = 21342;
constexpr int kRebootButtonDisabled = 21343;
constexpr int kCloseCross = 21402;        // 22 x 22 (also the disabled picture)
constexpr int kCloseCrossPressed = 21403;
constexpr int kCloseCrossHot = 21404;

// The cloning program's own.
constexpr int kMainBackground = 22400;    // 800 x 800, light plate under the version label
constexpr int kMainMask = 22401;          // 800 x 800, semi-transparent
constexpr int kMsgDialogBackground = 22402;  // 287 x 173
constexpr int kMainButton = 22410;        // 100 x 26: normal, hot, pressed, disabled
constexpr int kMainButtonHot = 22411;
constexpr int kMainButtonPressed = 22412;
constexpr int kMainButtonDisabled = 22413;
constexpr int kMainCross = 22420;         // 22 x 22: normal, hot, pressed
constexpr int kMainCrossHot = 22421;
constexpr int kMainCrossPressed = 22422;
constexpr int kMainBarBackground = 22430; // 656 x 16 progress track
constexpr int kMainBarHead = 22431;       // 10 x 16 head at the gradient's end
constexpr int kMainClearBox = 22440;      // 20 x 20 check box pictures
constexpr int kMainClearBoxHot = 22441;
constexpr int kMainClearBoxDisabled = 22442;
constexpr int kMainTickedBox = 22443;
constexpr int kMainTickedBoxHot = 22444;
constexpr int kMainTickedBoxDisabled = 22445;
constexpr int kMainThirdBox = 22446;
constexpr int kMainThirdBoxDisabled = 22447;

}  // namespace korv::ui::pic

// Control IDs of the launcher window, stated here for the tests on their own: the tests do
// not take them from the program's headers, so that a wrong ID in the program is caught.
#pragma once

namespace morvane_test {

enum LauncherControl {
    kOk = 100,
    kCancel = 200,
    kUserName = 300,
    kPassword = 400,
    kUserNameCaption = 500,
    kPasswordCaption = 600,
    kAddressCaption = 700,
    kPortCaption = 800,
    kViewerChoice = 900, // both choices
    kPicture = 1000,
    kSleepTimeCaption = 1100,
    kSleepTime = 1200,
};

} // namespace morvane_test

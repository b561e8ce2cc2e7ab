// The ways the launcher window ends: Cancel records the selected viewer family in the marker
// file (its cases against every kind of marker are in marker_test.cpp); the close box, Close on the
// system menu and Alt+F4 record nothing; Escape ends nothing.
#include "harness.h"
#include "marker_spot.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvane_test;

namespace {

using State = MarkerState;

// Cancel and the marker cases it records are in marker_test.cpp.

// The Cancel command as its WM_COMMAND arrives at the frame, without a button click.
TEST(CancelCommandMessage, RecordsAndCloses) {
    TempDir dir;
    MarkerSpot marker(dir.Path());
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    ClickChoices(window, Clicks::Tight);
    ::PostMessageA(window.Frame(), WM_COMMAND, MAKEWPARAM(kCancel, BN_CLICKED),
                   reinterpret_cast<LPARAM>(window.Control(kCancel)));
    EXPECT_EQ(window.WaitForExit(), 0u);
    marker.Expect(State::Empty);
}

// ---------------------------------------------------------------------------------------
// The other ways to close record nothing, whatever was selected.

enum class Way { CloseMessage, SystemMenuClose, AltF4InField, AltF4AtFrame };

struct CloseCase {
    const char* name;
    Way way;
    State marker;
    Clicks clicks; // a change of selection that Cancel would record
};

MORVANE_PRINTS_NAME(CloseCase)

class OtherClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(OtherClose, RecordsNothing) {
    const CloseCase& c = GetParam();
    TempDir dir;
    MarkerSpot marker(dir.Path());
    marker.Put(c.marker);
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    ClickChoices(window, c.clicks);
    switch (c.way) {
    case Way::CloseMessage:
        PostClose(window.Frame());
        break;
    case Way::SystemMenuClose:
        PostSysCommand(window.Frame(), SC_CLOSE);
        break;
    case Way::AltF4InField:
        PostKeyPress(window.Control(kUserName), VK_F4, true);
        break;
    case Way::AltF4AtFrame:
        PostKeyPress(window.Frame(), VK_F4, true);
        break;
    }
    EXPECT_EQ(window.WaitForExit(), 0u) << window.Describe();
    marker.ExpectUntouched(c.marker);
}

const CloseCase kCloseCases[] = {
    {"CloseMessageNoMarker", Way::CloseMessage, State::Absent, Clicks::Tight},
    {"CloseMessageMarker", Way::CloseMessage, State::Content, Clicks::UltraReal},
    {"SystemMenuCloseNoMarker", Way::SystemMenuClose, State::Absent, Clicks::Tight},
    {"SystemMenuCloseMarker", Way::SystemMenuClose, State::Content, Clicks::UltraReal},
    {"SystemMenuCloseMarkerUnchanged", Way::SystemMenuClose, State::Content, Clicks::None},
    {"AltF4InFieldNoMarker", Way::AltF4InField, State::Absent, Clicks::Tight},
    {"AltF4InFieldMarker", Way::AltF4InField, State::Content, Clicks::UltraReal},
    {"AltF4AtFrameMarker", Way::AltF4AtFrame, State::Empty, Clicks::UltraReal},
};

INSTANTIATE_TEST_SUITE_P(Close, OtherClose, ::testing::ValuesIn(kCloseCases),
                         morvane_cases::ByName());

// After a close that recorded nothing, the next start shows the earlier family.
TEST(OtherCloseThenStart, ShowsTheEarlierFamily) {
    TempDir dir;
    {
        LauncherWindow window;
        ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
        ClickChoices(window, Clicks::Tight);
        PostSysCommand(window.Frame(), SC_CLOSE);
        EXPECT_EQ(window.Process().WaitForExit(), 0u);
    }
    LauncherWindow again;
    ASSERT_TRUE(again.Open("10.0.0.5:2", dir.Path()));
    EXPECT_EQ(CheckOf(again.UltraRealChoice()), BST_CHECKED);
    EXPECT_EQ(CheckOf(again.TightChoice()), BST_UNCHECKED);
    again.CloseAndExpectEnd();
}

// After Cancel, the next start shows the family that Cancel recorded.
TEST(CancelThenStart, ShowsTheRecordedFamily) {
    TempDir dir;
    for (bool tight : {true, false, true}) {
        LauncherWindow window;
        ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
        ClickChoices(window, tight ? Clicks::Tight : Clicks::UltraReal);
        window.ClickCancel();
        EXPECT_EQ(window.Process().WaitForExit(), 0u);

        LauncherWindow next;
        ASSERT_TRUE(next.Open("10.0.0.5:2", dir.Path()));
        EXPECT_EQ(CheckOf(next.TightChoice()), tight ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(CheckOf(next.UltraRealChoice()), tight ? BST_UNCHECKED : BST_CHECKED);
        next.CloseAndExpectEnd();
    }
}

// ---------------------------------------------------------------------------------------
// Escape is bound to nothing.

struct EscapeCase {
    const char* name;
    int target; // control ID; 0 for the frame itself
};

MORVANE_PRINTS_NAME(EscapeCase)

class EscapeKey : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeKey, DoesNotClose) {
    TempDir dir;
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    ClickChoices(window, Clicks::Tight);
    HWND target = GetParam().target == 0 ? window.Frame() : window.Control(GetParam().target);
    ASSERT_NE(target, nullptr);
    PostKeyPress(target, VK_ESCAPE);
    PostChars(target, "\x1b");
    window.Settle();
    EXPECT_TRUE(window.Process().Running());
    EXPECT_TRUE(::IsWindowVisible(window.Frame()));
    EXPECT_FALSE(PathExists(dir.File("defaults.cfg"))) << "Escape recorded the family";
    window.CloseAndExpectEnd();
}

const EscapeCase kEscapeCases[] = {
    {"InUserNameField", kUserName},
    {"InPasswordField", kPassword},
    {"InSleepField", kSleepTime},
    {"OnCancelButton", kCancel},
    {"AtFrame", 0},
};

INSTANTIATE_TEST_SUITE_P(Close, EscapeKey, ::testing::ValuesIn(kEscapeCases),
                         morvane_cases::ByName());

} // namespace

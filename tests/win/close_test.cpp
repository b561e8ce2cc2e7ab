// The ways the launcher window ends: Cancel records the selected viewer family in the marker
// file; the close box, Close on the system menu and Alt+F4 record nothing; Escape ends nothing.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvane_test;

namespace {

constexpr int kIdCancel = 200;
constexpr int kIdUserNameEdit = 300;

enum class Marker { Absent, Empty, WithContent };

const char* MarkerName(Marker marker) {
    switch (marker) {
    case Marker::Absent:
        return "absent";
    case Marker::Empty:
        return "empty";
    case Marker::WithContent:
        return "with content";
    }
    return "?";
}

const char kContent[] = "left by someone\r\n";

void PutMarker(const TempDir& dir, Marker marker) {
    if (marker == Marker::Empty)
        WriteWholeFile(dir.File("defaults.cfg"), "");
    else if (marker == Marker::WithContent)
        WriteWholeFile(dir.File("defaults.cfg"), kContent);
}

void ExpectMarker(const TempDir& dir, Marker marker) {
    const std::string path = dir.File("defaults.cfg");
    if (marker == Marker::Absent) {
        EXPECT_FALSE(PathExists(path)) << "the marker should be absent";
        return;
    }
    ASSERT_TRUE(FileExists(path)) << "the marker should be there, " << MarkerName(marker);
    EXPECT_EQ(ReadWholeFile(path), marker == Marker::Empty ? "" : kContent);
}

// Which choice is clicked before the window is closed.
enum class Clicks { None, UltraReal, Tight, TightThenUltraReal, UltraRealThenTight };

void ClickChoices(const LauncherWindow& window, Clicks clicks) {
    switch (clicks) {
    case Clicks::None:
        break;
    case Clicks::UltraReal:
        Click(window.UltraRealChoice());
        break;
    case Clicks::Tight:
        Click(window.TightChoice());
        break;
    case Clicks::TightThenUltraReal:
        Click(window.TightChoice());
        Click(window.UltraRealChoice());
        break;
    case Clicks::UltraRealThenTight:
        Click(window.UltraRealChoice());
        Click(window.TightChoice());
        break;
    }
    window.Settle();
}

// ---------------------------------------------------------------------------------------
// Cancel records the family selected at that moment.

struct CancelCase {
    const char* name;
    Marker before;
    Clicks clicks;
    Marker after;
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelCommand : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelCommand, RecordsTheSelectedFamily) {
    const CancelCase& c = GetParam();
    TempDir dir;
    PutMarker(dir, c.before);
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    ClickChoices(window, c.clicks);
    // Only Cancel changes the marker: the clicks alone leave it as it was.
    ExpectMarker(dir, c.before);
    Click(window.Control(kIdCancel));
    EXPECT_EQ(window.Process().WaitForExit(), 0u);
    EXPECT_FALSE(::IsWindow(window.Frame()));
    ExpectMarker(dir, c.after);
}

const CancelCase kCancelCases[] = {
    {"NoMarkerUnchanged", Marker::Absent, Clicks::None, Marker::Absent},
    {"NoMarkerThenTight", Marker::Absent, Clicks::Tight, Marker::Empty},
    {"NoMarkerTightThenBack", Marker::Absent, Clicks::TightThenUltraReal, Marker::Absent},
    {"EmptyMarkerUnchanged", Marker::Empty, Clicks::None, Marker::Empty},
    {"EmptyMarkerThenUltraReal", Marker::Empty, Clicks::UltraReal, Marker::Absent},
    {"EmptyMarkerUltraRealThenBack", Marker::Empty, Clicks::UltraRealThenTight, Marker::Empty},
    {"MarkerWithContentIsEmptied", Marker::WithContent, Clicks::None, Marker::Empty},
    {"MarkerWithContentClickedTight", Marker::WithContent, Clicks::Tight, Marker::Empty},
    {"MarkerWithContentThenUltraReal", Marker::WithContent, Clicks::UltraReal, Marker::Absent},
};

INSTANTIATE_TEST_SUITE_P(Close, CancelCommand, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.name);
                         });

// The Cancel command as its WM_COMMAND arrives at the frame, without a button click.
TEST(CancelCommandMessage, RecordsAndCloses) {
    TempDir dir;
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    Click(window.TightChoice());
    window.Settle();
    ::PostMessageA(window.Frame(), WM_COMMAND, MAKEWPARAM(kIdCancel, BN_CLICKED),
                   reinterpret_cast<LPARAM>(window.Control(kIdCancel)));
    EXPECT_EQ(window.Process().WaitForExit(), 0u);
    ExpectMarker(dir, Marker::Empty);
}

// ---------------------------------------------------------------------------------------
// The other ways to close record nothing, whatever was selected.

enum class Way { CloseMessage, SystemMenuClose, AltF4InField, AltF4AtFrame };

struct CloseCase {
    const char* name;
    Way way;
    Marker marker;
    Clicks clicks; // a change of selection that Cancel would record
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(OtherClose, RecordsNothing) {
    const CloseCase& c = GetParam();
    TempDir dir;
    PutMarker(dir, c.marker);
    const std::string marker = dir.File("defaults.cfg");
    const FILETIME written = c.marker == Marker::Absent ? FILETIME{} : LastWriteTime(marker);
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
        PostKeyPress(window.Control(kIdUserNameEdit), VK_F4, true);
        break;
    case Way::AltF4AtFrame:
        PostKeyPress(window.Frame(), VK_F4, true);
        break;
    }
    EXPECT_EQ(window.Process().WaitForExit(), 0u) << window.Process().Describe();
    ExpectMarker(dir, c.marker);
    if (c.marker != Marker::Absent) {
        const FILETIME after = LastWriteTime(marker);
        EXPECT_EQ(::CompareFileTime(&written, &after), 0) << "the marker was written";
    }
}

const CloseCase kCloseCases[] = {
    {"CloseMessageNoMarker", Way::CloseMessage, Marker::Absent, Clicks::Tight},
    {"CloseMessageMarker", Way::CloseMessage, Marker::WithContent, Clicks::UltraReal},
    {"SystemMenuCloseNoMarker", Way::SystemMenuClose, Marker::Absent, Clicks::Tight},
    {"SystemMenuCloseMarker", Way::SystemMenuClose, Marker::WithContent, Clicks::UltraReal},
    {"SystemMenuCloseMarkerUnchanged", Way::SystemMenuClose, Marker::WithContent, Clicks::None},
    {"AltF4InFieldNoMarker", Way::AltF4InField, Marker::Absent, Clicks::Tight},
    {"AltF4InFieldMarker", Way::AltF4InField, Marker::WithContent, Clicks::UltraReal},
    {"AltF4AtFrameMarker", Way::AltF4AtFrame, Marker::Empty, Clicks::UltraReal},
};

INSTANTIATE_TEST_SUITE_P(Close, OtherClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name);
                         });

// After a close that recorded nothing, the next start shows the earlier family.
TEST(OtherCloseThenStart, ShowsTheEarlierFamily) {
    TempDir dir;
    {
        LauncherWindow window;
        ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
        Click(window.TightChoice());
        window.Settle();
        PostSysCommand(window.Frame(), SC_CLOSE);
        EXPECT_EQ(window.Process().WaitForExit(), 0u);
    }
    LauncherWindow again;
    ASSERT_TRUE(again.Open("10.0.0.5:2", dir.Path()));
    EXPECT_EQ(CheckOf(again.UltraRealChoice()), BST_CHECKED);
    EXPECT_EQ(CheckOf(again.TightChoice()), BST_UNCHECKED);
    PostClose(again.Frame());
    EXPECT_EQ(again.Process().WaitForExit(), 0u);
}

// After Cancel, the next start shows the family that Cancel recorded.
TEST(CancelThenStart, ShowsTheRecordedFamily) {
    TempDir dir;
    for (bool tight : {true, false, true}) {
        LauncherWindow window;
        ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
        Click(tight ? window.TightChoice() : window.UltraRealChoice());
        window.Settle();
        Click(window.Control(kIdCancel));
        EXPECT_EQ(window.Process().WaitForExit(), 0u);

        LauncherWindow next;
        ASSERT_TRUE(next.Open("10.0.0.5:2", dir.Path()));
        EXPECT_EQ(CheckOf(next.TightChoice()), tight ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(CheckOf(next.UltraRealChoice()), tight ? BST_UNCHECKED : BST_CHECKED);
        PostClose(next.Frame());
        EXPECT_EQ(next.Process().WaitForExit(), 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Escape is bound to nothing.

struct EscapeCase {
    const char* name;
    int target; // control ID; 0 for the frame itself
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class EscapeKey : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeKey, DoesNotClose) {
    TempDir dir;
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    Click(window.TightChoice());
    window.Settle();
    HWND target = GetParam().target == 0 ? window.Frame() : window.Control(GetParam().target);
    ASSERT_NE(target, nullptr);
    PostKeyPress(target, VK_ESCAPE);
    PostChars(target, "\x1b");
    window.Settle();
    EXPECT_TRUE(window.Process().Running());
    EXPECT_TRUE(::IsWindowVisible(window.Frame()));
    EXPECT_FALSE(PathExists(dir.File("defaults.cfg"))) << "Escape recorded the family";
    PostClose(window.Frame());
    EXPECT_EQ(window.Process().WaitForExit(), 0u);
}

const EscapeCase kEscapeCases[] = {
    {"InUserNameField", kIdUserNameEdit}, {"InPasswordField", 400}, {"InSleepField", 1200},
    {"OnCancelButton", kIdCancel},        {"AtFrame", 0},
};

INSTANTIATE_TEST_SUITE_P(Close, EscapeKey, ::testing::ValuesIn(kEscapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

// The launcher window on the screen: its colours as painted, and real mouse and keyboard
// input. Needs the screen and the input focus to itself (run serially).
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvane_test;

namespace {

const COLORREF kDarkBlue = RGB(35, 15, 130);
const COLORREF kLightBlue = RGB(150, 150, 255);
const COLORREF kWhite = RGB(255, 255, 255);

bool IsDark(COLORREF c) {
    return GetRValue(c) < 100 && GetGValue(c) < 100 && GetBValue(c) < 100;
}

RECT Inset(RECT rect, int by) {
    ::InflateRect(&rect, -by, -by);
    return rect;
}

int Area(const RECT& rect) {
    return (rect.right - rect.left) * (rect.bottom - rect.top);
}

// A launcher whose window is shown, painted and alone on the screen.
class OnScreen : public ::testing::Test {
protected:
    // The first window in a Wine prefix brings up its desktop process; one launcher is
    // started and closed first, so that the tests do not race with that.
    static void SetUpTestSuite() {
        TempDir dir;
        LauncherWindow first;
        if (first.Open("10.0.0.5:2", dir.Path())) {
            PostClose(first.Frame());
            first.Process().WaitForExit();
        }
    }
    void SetUp() override {
        ASSERT_TRUE(m_window.Open("10.0.0.5:2", m_dir.Path()));
        ASSERT_TRUE(::IsWindowVisible(m_window.Frame()));
        // The window is painted before its message loop first waits.
        m_window.Settle();
        ::RedrawWindow(m_window.Frame(), nullptr, nullptr,
                       RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        m_window.Settle();
    }
    void TearDown() override {
        if (m_window.Process().Running()) {
            PostClose(m_window.Frame());
            EXPECT_EQ(m_window.Process().WaitForExit(), 0u);
        }
    }
    // A control's rectangle in the frame's client coordinates.
    RECT Place(HWND control) const { return RectInParentClient(control); }
    Pixels Capture() const { return CaptureClient(m_window.Frame()); }

    TempDir m_dir;
    LauncherWindow m_window;
};

// The keyboard focus belongs to the active window only: with other programs starting at the
// same time, another one could be active, so this is looked at here, alone on the screen.
TEST_F(OnScreen, FocusStartsInTheUserNameField) {
    WaitUntil([&] { return ::GetForegroundWindow() == m_window.Frame(); }, 3000);
    HWND foreground = ::GetForegroundWindow();
    DWORD owner = 0;
    ::GetWindowThreadProcessId(foreground, &owner);
    ASSERT_EQ(foreground, m_window.Frame())
        << "another window is in front: process " << owner << ", class " << ClassNameOf(foreground)
        << " [" << TextOf(foreground) << "]";
    EXPECT_EQ(FocusOf(m_window.Frame()), m_window.Control(kUserName));
}

// ---------------------------------------------------------------------------------------
// Colours.

TEST_F(OnScreen, CaptionFieldsAreWhiteOnDarkBlue) {
    const Pixels pixels = Capture();
    for (int id :
         {kAddressCaption, kPortCaption, kUserNameCaption, kPasswordCaption, kSleepTimeCaption}) {
        SCOPED_TRACE("caption " + std::to_string(id));
        const RECT inside = Inset(Place(m_window.Control(id)), 2);
        const int dark = pixels.Count(inside, kDarkBlue);
        EXPECT_GT(dark, Area(inside) * 6 / 10) << "dark blue pixels: " << dark;
        EXPECT_GE(pixels.Count(inside, kWhite), 5) << "no white characters";
        EXPECT_EQ(pixels.Count(inside, kLightBlue), 0);
    }
}

TEST_F(OnScreen, ChoiceLabelsAreLightBlueOnWhite) {
    // Whether selected or not; the selection is moved once to see both states on each.
    // The label lies to the right of the radio mark.
    const auto labelOf = [&](HWND choice) {
        RECT label = Place(choice);
        label.left += 20;
        return label;
    };
    for (int round = 0; round < 2; ++round) {
        // What the window drew reaches the screen through the X server, which can lag behind
        // on a busy machine: the picture is taken again, for a moment, until both labels show
        // characters (the checks below then say what the last one showed).
        Pixels pixels;
        WaitUntil(
            [&] {
                pixels = Capture();
                return pixels.Count(labelOf(m_window.UltraRealChoice()), kLightBlue) >= 20 &&
                       pixels.Count(labelOf(m_window.TightChoice()), kLightBlue) >= 20;
            },
            2000);
        for (HWND choice : {m_window.UltraRealChoice(), m_window.TightChoice()}) {
            SCOPED_TRACE(TextOf(choice) + (CheckOf(choice) ? " (selected)" : " (not selected)"));
            const RECT place = Place(choice);
            const RECT label = labelOf(choice);
            EXPECT_GT(pixels.Count(label, kWhite), Area(label) * 6 / 10);
            EXPECT_GE(pixels.Count(label, kLightBlue), 20) << "no light blue characters";
            EXPECT_EQ(pixels.Count(place, kDarkBlue), 0);
            EXPECT_EQ(pixels.Count(label, IsDark), 0) << "characters in the system's colour";
        }
        Click(m_window.TightChoice());
        m_window.Settle();
        ASSERT_EQ(CheckOf(m_window.TightChoice()), BST_CHECKED);
    }
}

TEST_F(OnScreen, FieldsAndButtonsKeepTheSystemColours) {
    PostChars(m_window.Control(kUserName), "Wwww");
    PostChars(m_window.Control(kPassword), "secret");
    m_window.Settle();
    ::RedrawWindow(m_window.Frame(), nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    m_window.Settle();
    const Pixels pixels = Capture();
    const COLORREF window = ::GetSysColor(COLOR_WINDOW);
    for (int id : {kUserName, kPassword, kSleepTime, kOk, kCancel}) {
        SCOPED_TRACE("control " + std::to_string(id));
        const RECT inside = Inset(Place(m_window.Control(id)), 2);
        EXPECT_EQ(pixels.Count(inside, kDarkBlue), 0);
        EXPECT_EQ(pixels.Count(inside, kLightBlue), 0);
        EXPECT_GE(pixels.Count(inside, IsDark), 5) << "no characters in the system's text colour";
        if (id == kUserName || id == kPassword || id == kSleepTime) {
            EXPECT_GT(pixels.Count(inside, window), Area(inside) * 6 / 10)
                << "background is not the system's window colour " << ColourText(window);
        }
    }
}

TEST_F(OnScreen, BareClientAreaIsWhite) {
    const Pixels pixels = Capture();
    // Stretches between the controls: right of the picture, left of the captions...
    const RECT stretches[] = {{80, 2, 96, 70},
                              {2, 100, 300, 116},
                              {2, 145, 300, 156},
                              {110, 215, 210, 240},
                              {2, 245, 300, pixels.height - 2}};
    for (const RECT& stretch : stretches) {
        EXPECT_EQ(pixels.Count(stretch, kWhite), Area(stretch)) << RectText(stretch);
    }
}

// ---------------------------------------------------------------------------------------
// Real input.

TEST_F(OnScreen, MouseClickMovesTheSelection) {
    HWND tight = m_window.TightChoice();
    HWND ultraReal = m_window.UltraRealChoice();
    ASSERT_EQ(CheckOf(ultraReal), BST_CHECKED);
    MouseClickAt(tight, 40, 10);
    EXPECT_TRUE(WaitUntil([&] { return CheckOf(tight) == BST_CHECKED; }, 3000));
    EXPECT_EQ(CheckOf(ultraReal), BST_UNCHECKED);
    // A click on the selected one leaves it selected.
    MouseClickAt(tight, 40, 10);
    m_window.Settle();
    EXPECT_EQ(CheckOf(tight), BST_CHECKED);
    EXPECT_EQ(CheckOf(ultraReal), BST_UNCHECKED);
    MouseClickAt(ultraReal, 40, 10);
    EXPECT_TRUE(WaitUntil([&] { return CheckOf(ultraReal) == BST_CHECKED; }, 3000));
    EXPECT_EQ(CheckOf(tight), BST_UNCHECKED);
}

TEST_F(OnScreen, MouseClickOnCancelRecords) {
    MouseClickAt(m_window.TightChoice(), 40, 10);
    ASSERT_TRUE(WaitUntil([&] { return CheckOf(m_window.TightChoice()) == BST_CHECKED; }, 3000));
    MouseClickAt(m_window.Control(kCancel), 20, 15);
    EXPECT_EQ(m_window.Process().WaitForExit(), 0u);
    ASSERT_TRUE(FileExists(m_dir.File("defaults.cfg")));
    EXPECT_EQ(ReadWholeFile(m_dir.File("defaults.cfg")), "");
}

// The close box, found where the frame says it is, and clicked.
TEST_F(OnScreen, CloseBoxRecordsNothing) {
    MouseClickAt(m_window.TightChoice(), 40, 10);
    ASSERT_TRUE(WaitUntil([&] { return CheckOf(m_window.TightChoice()) == BST_CHECKED; }, 3000));
    const RECT frame = WindowRectOf(m_window.Frame());
    POINT closeBox = {-1, -1};
    for (int y = frame.top + 1; y < frame.top + 40 && closeBox.x < 0; ++y) {
        for (int x = frame.right - 2; x > frame.right - 80; --x) {
            if (Send(m_window.Frame(), WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
                closeBox = {x - 3, y + 3};
                break;
            }
        }
    }
    ASSERT_GE(closeBox.x, 0) << "the frame has no close box";
    ASSERT_EQ(Send(m_window.Frame(), WM_NCHITTEST, 0, MAKELPARAM(closeBox.x, closeBox.y)), HTCLOSE);
    MouseClickAtScreen(closeBox.x, closeBox.y);
    EXPECT_EQ(m_window.Process().WaitForExit(), 0u) << m_window.Process().Describe();
    EXPECT_FALSE(PathExists(m_dir.File("defaults.cfg")));
}

// Neither a minimise nor a maximise box, nor a sizing border, anywhere on the frame's edge
// and title bar.
TEST_F(OnScreen, FrameOffersNoMinimiseMaximiseOrSizing) {
    const RECT frame = WindowRectOf(m_window.Frame());
    RECT client = ClientRectOf(m_window.Frame());
    ::MapWindowPoints(m_window.Frame(), nullptr, reinterpret_cast<POINT*>(&client), 2);
    int looked = 0;
    for (int y = frame.top; y < frame.bottom; ++y) {
        for (int x = frame.left; x < frame.right; ++x) {
            const bool inside =
                x >= client.left && x < client.right && y >= client.top && y < client.bottom;
            if (inside || (x + y) % 2 != 0)
                continue;
            ++looked;
            const LRESULT hit = Send(m_window.Frame(), WM_NCHITTEST, 0, MAKELPARAM(x, y));
            ASSERT_TRUE(hit != HTMINBUTTON && hit != HTMAXBUTTON &&
                        !(hit >= HTLEFT && hit <= HTBOTTOMRIGHT))
                << "hit test " << hit << " at " << x << "," << y;
        }
    }
    EXPECT_GT(looked, 1000);
}

TEST_F(OnScreen, AltF4FromTheKeyboardRecordsNothing) {
    WriteWholeFile(m_dir.File("defaults.cfg"), "kept");
    MouseClickAt(m_window.TightChoice(), 40, 10);
    ASSERT_TRUE(WaitUntil([&] { return CheckOf(m_window.TightChoice()) == BST_CHECKED; }, 3000));
    // Back into the user-name field, as a user would, then Alt+F4.
    MouseClickAt(m_window.Control(kUserName), 20, 8);
    ASSERT_TRUE(
        WaitUntil([&] { return FocusOf(m_window.Frame()) == m_window.Control(kUserName); }, 3000));
    ASSERT_EQ(::GetForegroundWindow(), m_window.Frame());
    SendKeyInput(VK_F4, true);
    EXPECT_EQ(m_window.Process().WaitForExit(), 0u) << m_window.Process().Describe();
    ASSERT_TRUE(FileExists(m_dir.File("defaults.cfg")));
    EXPECT_EQ(ReadWholeFile(m_dir.File("defaults.cfg")), "kept");
}

TEST_F(OnScreen, EscapeFromTheKeyboardDoesNotClose) {
    MouseClickAt(m_window.Control(kUserName), 20, 8);
    ASSERT_TRUE(
        WaitUntil([&] { return FocusOf(m_window.Frame()) == m_window.Control(kUserName); }, 3000));
    SendKeyInput(VK_ESCAPE);
    m_window.Settle();
    ::Sleep(200);
    m_window.Settle();
    EXPECT_TRUE(m_window.Process().Running());
    EXPECT_TRUE(::IsWindowVisible(m_window.Frame()));
}

} // namespace

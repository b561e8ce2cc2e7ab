// The launcher's own keyboard handling, with key messages posted into its
// queue as the keyboard would deliver them: Tab cycles through user name,
// password, Ok and Cancel; Enter in the password field is Ok; nothing else is
// taken.
#include "keyboard_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

using namespace morvane_test;

namespace {

// A mouse click posted to a control: edits and buttons take the focus.
void PostClick(HWND control) {
    ::PostMessageA(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 3));
    ::PostMessageA(control, WM_LBUTTONUP, 0, MAKELPARAM(3, 3));
}

class Keyboard : public KeyboardScene {
protected:
    // Gives the control the focus: Ok and Cancel by Tab from the password
    // field (a click would press them), every other control by a click.
    void FocusOn(HWND control) {
        const int id = ::GetDlgCtrlID(control);
        if (id == kOk || id == kCancel) {
            FocusOn(m_scene.Control(kPassword));
            PostKeyPress(m_scene.Control(kPassword), VK_TAB);
            ASSERT_TRUE(FocusBecomes(m_scene.Control(kOk)));
            if (id == kCancel)
                PostKeyPress(m_scene.Control(kOk), VK_TAB);
        } else {
            PostClick(control);
        }
        ASSERT_TRUE(FocusBecomes(control));
    }

    void ExpectNoLaunch() {
        m_scene.Settle();
        EXPECT_TRUE(m_scene.Launcher().Running());
        EXPECT_EQ(m_scene.Launcher().WaitForMessageBox(300), nullptr);
        EXPECT_TRUE(m_scene.Records().empty()) << "something was started";
        EXPECT_TRUE(m_scene.StandinProcesses().empty()) << "something was started";
    }
};

TEST_F(Keyboard, TabCyclesUserNamePasswordOkCancel) {
    PostChars(m_scene.Control(kUserName), "ab");
    const int cycle[] = {kPassword, kOk, kCancel, kUserName, kPassword};
    for (int next : cycle) {
        HWND from = FocusOf(m_scene.Frame());
        PostKeyPress(from, VK_TAB);
        ASSERT_TRUE(FocusBecomes(m_scene.Control(next)))
            << "Tab from control " << ::GetDlgCtrlID(from) << " should reach " << next;
    }
    m_scene.Settle();
    EXPECT_EQ(FocusOf(m_scene.Frame()), m_scene.Control(kPassword))
        << "one step per Tab; " << DescribeForeground() << ", launcher "
        << m_scene.Launcher().Pid();
    EXPECT_EQ(TextOf(m_scene.Control(kUserName)), "ab") << "no tab character typed";
    EXPECT_EQ(TextOf(m_scene.Control(kPassword)), "");
}

TEST_F(Keyboard, TabKeyUpAndCharacterAloneMoveNothing) {
    HWND user = m_scene.Control(kUserName);
    ::PostMessageA(user, WM_KEYUP, VK_TAB, 0xC0000001);
    ::PostMessageA(user, WM_CHAR, '\t', 1);
    m_scene.Settle();
    EXPECT_EQ(FocusOf(m_scene.Frame()), user);
}

struct ElsewhereCase {
    const char* name;
    int id; // the control that gets the focus by a click
    bool tightChoice;
};

MORVANE_PRINTS_NAME(ElsewhereCase)

const ElsewhereCase kElsewhere[] = {
    {"SleepField", kSleepTime, false},
    {"UserNameCaption", kUserNameCaption, false},
    {"AddressCaption", kAddressCaption, false},
    {"TightVncChoice", kViewerChoice, true},
};

class TabElsewhere : public Keyboard, public ::testing::WithParamInterface<ElsewhereCase> {};

TEST_P(TabElsewhere, LeavesTheFocusAndTheTextAlone) {
    const ElsewhereCase& c = GetParam();
    HWND control = c.tightChoice ? m_scene.TightChoice() : m_scene.Control(c.id);
    FocusOn(control);
    const std::string text = TextOf(control);
    const LRESULT check = CheckOf(m_scene.TightChoice());
    PostKeyPress(control, VK_TAB);
    PostKeyPress(control, VK_TAB);
    m_scene.Settle();
    EXPECT_EQ(FocusOf(m_scene.Frame()), control);
    EXPECT_EQ(TextOf(control), text);
    EXPECT_EQ(TextOf(control).find('\t'), std::string::npos);
    EXPECT_EQ(CheckOf(m_scene.TightChoice()), check);
}

INSTANTIATE_TEST_SUITE_P(Controls, TabElsewhere, ::testing::ValuesIn(kElsewhere),
                         morvane_cases::ByName());

TEST_F(Keyboard, EnterInPasswordFieldLaunchesWithWhatWasTyped) {
    // The fields take only what fits their width (no automatic scrolling),
    // so typing never reaches the 45 characters that are read; the text set
    // beyond that is covered with the command lines.
    const std::string typed = "alice.example";
    PostChars(m_scene.Control(kUserName), typed);
    PostKeyPress(m_scene.Control(kUserName), VK_TAB);
    ASSERT_TRUE(FocusBecomes(m_scene.Control(kPassword)));
    PostChars(m_scene.Control(kPassword), "s3cret");
    PostKeyPress(m_scene.Control(kPassword), VK_RETURN);
    ExpectLaunchedWith(typed, "s3cret");
}

struct NotTakenCase {
    const char* name;
    int id;
    UINT vk;
    bool alt;
};

// Enter anywhere but in the password field, Escape, and keys with Alt are
// left to the control: none of them launches, cancels or moves the focus.
MORVANE_PRINTS_NAME(NotTakenCase)

const NotTakenCase kNotTaken[] = {
    {"EnterInUserName", kUserName, VK_RETURN, false},
    {"EnterOnOk", kOk, VK_RETURN, false},
    {"EnterOnCancel", kCancel, VK_RETURN, false},
    {"EnterInSleepField", kSleepTime, VK_RETURN, false},
    {"EscapeInUserName", kUserName, VK_ESCAPE, false},
    {"EscapeOnCancel", kCancel, VK_ESCAPE, false},
    {"AltEnterInPassword", kPassword, VK_RETURN, true},
    {"AltTabInUserName", kUserName, VK_TAB, true},
    {"AltTabInPassword", kPassword, VK_TAB, true},
};

class KeyNotTaken : public Keyboard, public ::testing::WithParamInterface<NotTakenCase> {};

TEST_P(KeyNotTaken, LaunchesNothingAndKeepsTheFocus) {
    const NotTakenCase& c = GetParam();
    PostChars(m_scene.Control(kUserName), "alice");
    PostKeyPress(m_scene.Control(kUserName), VK_TAB);
    ASSERT_TRUE(FocusBecomes(m_scene.Control(kPassword)));
    PostChars(m_scene.Control(kPassword), "secret");
    HWND control = m_scene.Control(c.id);
    FocusOn(control);

    PostKeyPress(control, c.vk, c.alt);
    ExpectNoLaunch();
    EXPECT_EQ(FocusOf(m_scene.Frame()), control)
        << DescribeForeground() << ", launcher " << m_scene.Launcher().Pid();
    EXPECT_EQ(TextOf(m_scene.Control(kUserName)), "alice");
    EXPECT_EQ(TextOf(m_scene.Control(kPassword)), "secret");
    EXPECT_EQ(TextOf(m_scene.Control(kSleepTime)), "1");
    EXPECT_FALSE(PathExists(m_scene.MarkerPath())) << "nothing recorded";
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyNotTaken, ::testing::ValuesIn(kNotTaken),
                         morvane_cases::ByName());

TEST(KeyboardFailedLaunch, EnterWithoutTunnelClientKeepsEverythingTyped) {
    LaunchScene scene;
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    ASSERT_TRUE(BringToFront(scene.Frame())) << DescribeForeground();
    HWND user = scene.Control(kUserName);
    HWND password = scene.Control(kPassword);
    ASSERT_TRUE(FocusBecomes(scene, user));
    PostChars(user, "alice");
    PostKeyPress(user, VK_TAB);
    ASSERT_TRUE(FocusBecomes(scene, password));
    PostChars(password, "secret");
    PostKeyPress(password, VK_RETURN);

    HWND box = scene.WaitForBox();
    ASSERT_NE(box, nullptr);
    ExpectStartError(scene, box, "Error starting Plink: File or path is not found");
    ASSERT_TRUE(PressOk(box));
    ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    // One Enter, one attempt: the key is taken, not handed on as well.
    EXPECT_EQ(scene.Launcher().WaitForMessageBox(500), nullptr) << "a second attempt";
    EXPECT_EQ(TextOf(user), "alice");
    EXPECT_EQ(TextOf(password), "secret");
    EXPECT_EQ(TextOf(scene.Control(kSleepTime)), "1");

    // The keys still work after the message.
    PostClick(password);
    ASSERT_TRUE(FocusBecomes(scene, password));
    PostKeyPress(password, VK_TAB);
    EXPECT_TRUE(FocusBecomes(scene, scene.Control(kOk)));
}

} // namespace

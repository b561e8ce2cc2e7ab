// The keyboard handling with real key events (SendInput to the foreground
// window), where the state of Shift and Ctrl is the system's own: these
// tests need the input focus to themselves.
#include "keyboard_scene.h"

#include <gtest/gtest.h>

using namespace morvane_test;

namespace {

INPUT Key(WORD vk, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(::MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

void SendKeys(std::vector<INPUT> inputs) {
    ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
              inputs.size());
}

// Tab pressed and released with the modifiers held.
void SendTab(const std::vector<WORD>& modifiers) {
    std::vector<INPUT> inputs;
    for (WORD modifier : modifiers)
        inputs.push_back(Key(modifier, false));
    inputs.push_back(Key(VK_TAB, false));
    inputs.push_back(Key(VK_TAB, true));
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        inputs.push_back(Key(*it, true));
    SendKeys(inputs);
}

void TypeText(const std::string& text) {
    std::vector<INPUT> inputs;
    for (char c : text) {
        const SHORT scan = ::VkKeyScanA(c);
        const bool shift = (scan >> 8) & 1;
        if (shift)
            inputs.push_back(Key(VK_SHIFT, false));
        inputs.push_back(Key(static_cast<WORD>(scan & 0xFF), false));
        inputs.push_back(Key(static_cast<WORD>(scan & 0xFF), true));
        if (shift)
            inputs.push_back(Key(VK_SHIFT, true));
    }
    SendKeys(inputs);
}

class KeyboardInput : public KeyboardScene {
protected:
    // WM_GETTEXTLENGTH: the length of a password field can be read from another process, its
    // text cannot.
    LRESULT TextLength(int id) const { return Send(m_scene.Control(id), WM_GETTEXTLENGTH); }
};

TEST_F(KeyboardInput, ShiftAndCtrlTabMoveForward) {
    const struct {
        std::vector<WORD> modifiers;
        int next;
    } steps[] = {
        {{VK_SHIFT}, kPassword},
        {{VK_CONTROL}, kOk},
        {{VK_SHIFT}, kCancel},
        {{VK_CONTROL, VK_SHIFT}, kUserName},
    };
    for (const auto& step : steps) {
        SendTab(step.modifiers);
        ASSERT_TRUE(FocusBecomes(step.next)) << "expected control " << step.next;
    }
    EXPECT_EQ(TextOf(m_scene.Control(kUserName)), "");
    EXPECT_EQ(TextOf(m_scene.Control(kPassword)), "");
}

// Holding Tab: the key goes down again and again before it comes up; each
// key-down is one step.
TEST_F(KeyboardInput, HeldTabStepsOncePerKeyDown) {
    const int steps[] = {kPassword, kOk, kCancel};
    for (int next : steps) {
        SendKeys({Key(VK_TAB, false)});
        ASSERT_TRUE(FocusBecomes(next)) << "expected control " << next;
    }
    SendKeys({Key(VK_TAB, true)});
    // One more press, then a character: they are handled after the key-up, and the character
    // lands in the control after Cancel, the user-name field, only if the key-up moved nothing.
    SendTab({});
    TypeText("x");
    EXPECT_TRUE(WaitUntil([&] { return TextLength(kUserName) > 0 || TextLength(kPassword) > 0; }))
        << "the character reached neither field";
    EXPECT_EQ(TextOf(m_scene.Control(kUserName)), "x");
    EXPECT_EQ(TextLength(kPassword), 0);
}

TEST_F(KeyboardInput, TypedNameAndPasswordThenEnterLaunch) {
    TypeText("Bob.Smith");
    SendTab({});
    ASSERT_TRUE(FocusBecomes(kPassword));
    TypeText("Pa55 word");
    SendKeys({Key(VK_RETURN, false), Key(VK_RETURN, true)});
    ExpectLaunchedWith("Bob.Smith", "Pa55 word");
}

TEST_F(KeyboardInput, AltTabAndAltEnterAreNotTaken) {
    TypeText("alice");
    SendTab({});
    ASSERT_TRUE(FocusBecomes(kPassword));
    std::vector<INPUT> altEnter = {Key(VK_MENU, false), Key(VK_RETURN, false), Key(VK_RETURN, true),
                                   Key(VK_MENU, true)};
    SendKeys(altEnter);
    SendTab({VK_MENU});
    // A character typed after them is handled after them: once it is in the password field,
    // both keys have been handled, and the focus stayed where it was.
    TypeText("x");
    EXPECT_TRUE(WaitUntil([&] { return TextLength(kPassword) > 0 || !m_scene.Running(); }));
    ASSERT_TRUE(m_scene.Running()) << "the launcher ended: " << m_scene.Describe();
    EXPECT_EQ(TextLength(kPassword), 1) << "the character after the keys is not in the password";
    // Alt+Tab is the system's: with no other window in this prefix, the launcher stays in
    // front, and the focus where it was.
    EXPECT_EQ(::GetForegroundWindow(), m_scene.Frame()) << DescribeForeground();
    EXPECT_EQ(FocusOf(m_scene.Frame()), m_scene.Control(kPassword));
    EXPECT_EQ(TextOf(m_scene.Control(kUserName)), "alice");
    // The user closes the window. Once the launcher has ended, and whatever it started has
    // ended as well, nothing can start any more.
    m_scene.CloseAndExpectEnd();
    std::string waitedFor;
    EXPECT_TRUE(m_scene.WaitUntilNothingMoreStarts(30000, &waitedFor))
        << "still running:" << waitedFor;
    EXPECT_TRUE(m_scene.Records().empty()) << "something was started";
    EXPECT_TRUE(m_scene.StandinProcesses().empty()) << "something was started";
}

} // namespace

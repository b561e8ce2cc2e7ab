// The launcher window as the real program builds it: the frame, its thirteen controls, the
// initial focus, the choice pair and the fields' width limit.
#include "harness.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace morvane_test;

namespace {

// Styles as the system reports them for the styles the launcher passes: WS_CHILD is added
// by the control creation; an edit control clears WS_BORDER (it draws its own edge) and
// EM_SETREADONLY adds ES_READONLY; a radio button that is checked gets WS_TABSTOP from the
// button control itself, so that bit is looked at separately.
constexpr DWORD kChildVisible = WS_CHILD | WS_VISIBLE;
constexpr DWORD kCaptionStyle = kChildVisible | ES_CENTER | ES_READONLY;

enum class Check { NotAButton, Unchecked, Checked };

struct ControlFact {
    const char* what;
    const char* className;
    int id;
    DWORD style; // WS_TABSTOP left out
    RECT rect;   // in the frame's client coordinates
    const char* text;
    Check check;
};

// In creation order, which is also the order of the frame's children.
const ControlFact kControls[] = {
    {"picture",
     "Static",
     kPicture,
     kChildVisible | SS_BITMAP,
     {10, 10, 76, 69},
     "",
     Check::NotAButton},
    {"address caption",
     "Edit",
     kAddressCaption,
     kCaptionStyle,
     {100, 30, 230, 50},
     "10.0.0.5",
     Check::NotAButton},
    {"port caption",
     "Edit",
     kPortCaption,
     kCaptionStyle,
     {250, 30, 300, 50},
     "5902",
     Check::NotAButton},
    {"user name caption",
     "Edit",
     kUserNameCaption,
     kCaptionStyle,
     {10, 75, 110, 95},
     "User Name",
     Check::NotAButton},
    {"user name field",
     "Edit",
     kUserName,
     kChildVisible,
     {120, 75, 300, 95},
     "",
     Check::NotAButton},
    {"password caption",
     "Edit",
     kPasswordCaption,
     kCaptionStyle,
     {10, 120, 110, 140},
     "Password",
     Check::NotAButton},
    {"password field",
     "Edit",
     kPassword,
     kChildVisible | ES_PASSWORD,
     {120, 120, 300, 140},
     "",
     Check::NotAButton},
    {"UltraVNC, RealVNC choice",
     "Button",
     kViewerChoice,
     kChildVisible | BS_AUTORADIOBUTTON,
     {10, 160, 195, 180},
     "UltraVNC, RealVNC",
     Check::Checked},
    {"TightVNC choice",
     "Button",
     kViewerChoice,
     kChildVisible | BS_AUTORADIOBUTTON,
     {10, 185, 195, 205},
     "TightVNC",
     Check::Unchecked},
    {"sleep time caption",
     "Edit",
     kSleepTimeCaption,
     kCaptionStyle,
     {200, 160, 300, 180},
     "Sleep Time",
     Check::NotAButton},
    {"sleep time field",
     "Edit",
     kSleepTime,
     kChildVisible | ES_CENTER,
     {200, 185, 300, 205},
     "3000",
     Check::NotAButton},
    {"Ok",
     "Button",
     kOk,
     kChildVisible | BS_PUSHBUTTON,
     {10, 210, 100, 240},
     "Ok",
     Check::Unchecked},
    {"Cancel",
     "Button",
     kCancel,
     kChildVisible | BS_PUSHBUTTON,
     {215, 210, 300, 240},
     "Cancel",
     Check::Unchecked},
};

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// One launcher, started with 10.0.0.5:2 in a directory without a marker, shared by the
// tests that only look.
class BuiltWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempDir>();
        s_launcher = std::make_unique<LauncherWindow>();
        if (s_launcher->Open("10.0.0.5:2", s_dir->Path()))
            s_frame = s_launcher->Frame();
    }
    static void TearDownTestSuite() {
        if (s_frame != nullptr)
            s_launcher->CloseAndExpectEnd();
        s_launcher.reset();
        s_dir.reset();
    }
    void SetUp() override { ASSERT_NE(s_frame, nullptr) << s_launcher->Describe(); }

    static std::unique_ptr<TempDir> s_dir;
    static std::unique_ptr<LauncherWindow> s_launcher;
    static HWND s_frame;
};

std::unique_ptr<TempDir> BuiltWindow::s_dir;
std::unique_ptr<LauncherWindow> BuiltWindow::s_launcher;
HWND BuiltWindow::s_frame = nullptr;

TEST_F(BuiltWindow, FrameHasFixedPlaceTitleAndStyle) {
    EXPECT_EQ(TextOf(s_frame), "Morvane 10.0.0.5 5902");
    const RECT expected = {320, 200, 640, 485};
    EXPECT_TRUE(SameRect(WindowRectOf(s_frame), expected)) << RectText(WindowRectOf(s_frame));
    const DWORD style = StyleOf(s_frame);
    EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_VISIBLE);
    EXPECT_FALSE(style & WS_MINIMIZEBOX) << std::hex << style;
    EXPECT_FALSE(style & WS_MAXIMIZEBOX) << std::hex << style;
    EXPECT_FALSE(style & WS_THICKFRAME) << std::hex << style;
    EXPECT_FALSE(style & (WS_CHILD | WS_POPUP)) << std::hex << style;
    EXPECT_TRUE(ExStyleOf(s_frame) & WS_EX_CLIENTEDGE) << std::hex << ExStyleOf(s_frame);
    EXPECT_FALSE(ExStyleOf(s_frame) & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_APPWINDOW));
    EXPECT_EQ(static_cast<UINT>(::GetClassLongA(s_frame, GCL_STYLE)), CS_HREDRAW | CS_VREDRAW);
    EXPECT_EQ(::GetMenu(s_frame), nullptr);
    EXPECT_EQ(::GetWindow(s_frame, GW_OWNER), nullptr);
    EXPECT_EQ(::GetParent(s_frame), nullptr);
}

TEST_F(BuiltWindow, ProcessShowsOnlyTheFrame) {
    int shown = 0;
    for (HWND window : s_launcher->Process().TopLevelWindows()) {
        if (::IsWindowVisible(window)) {
            ++shown;
            EXPECT_EQ(window, s_frame) << ClassNameOf(window) << " [" << TextOf(window) << "]";
        }
    }
    EXPECT_EQ(shown, 1);
}

// Each of them in its place is checked by BuiltControl.IsAsBuilt.
TEST_F(BuiltWindow, HasExactlyTheThirteenControls) {
    EXPECT_EQ(ChildrenOf(s_frame).size(), std::size(kControls));
}

// The parameter is the control's place among the frame's children, by which it is told
// apart (the two choices share their ID): its place in creation order is part of its facts.
class BuiltControl : public BuiltWindow, public ::testing::WithParamInterface<size_t> {};

TEST_P(BuiltControl, IsAsBuilt) {
    const ControlFact& fact = kControls[GetParam()];
    SCOPED_TRACE(fact.what);
    const std::vector<HWND> children = ChildrenOf(s_frame);
    HWND control = GetParam() < children.size() ? children[GetParam()] : nullptr;
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(ClassNameOf(control), fact.className);
    EXPECT_EQ(::GetDlgCtrlID(control), fact.id);
    EXPECT_EQ(StyleOf(control) & ~WS_TABSTOP, fact.style)
        << std::hex << "style " << StyleOf(control) << " expected " << fact.style;
    EXPECT_EQ(ExStyleOf(control), 0u) << std::hex << ExStyleOf(control);
    EXPECT_TRUE(SameRect(RectInParentClient(control), fact.rect))
        << RectText(RectInParentClient(control)) << " expected " << RectText(fact.rect);
    EXPECT_EQ(TextOf(control), fact.text);
    EXPECT_EQ(::GetParent(control), s_frame);
    EXPECT_TRUE(ChildrenOf(control).empty()) << "it has children";
    if (fact.check != Check::NotAButton) {
        EXPECT_EQ(CheckOf(control), fact.check == Check::Checked ? BST_CHECKED : BST_UNCHECKED);
    }
    // Nothing is a tab stop or starts a group; only the button control itself marks the
    // checked radio button as its group's tab stop.
    EXPECT_FALSE(StyleOf(control) & WS_GROUP);
    const bool checkedRadio =
        fact.check == Check::Checked && (fact.style & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
    EXPECT_EQ((StyleOf(control) & WS_TABSTOP) != 0, checkedRadio);
}

INSTANTIATE_TEST_SUITE_P(Window, BuiltControl, ::testing::Range<size_t>(0, std::size(kControls)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return morvane_cases::NameFromText(kControls[info.param].what);
                         });

TEST_F(BuiltWindow, PictureHoldsTheBitmap) {
    HWND picture = ChildWithId(s_frame, kPicture);
    ASSERT_NE(picture, nullptr);
    EXPECT_NE(Send(picture, STM_GETIMAGE, IMAGE_BITMAP), 0);
    const RECT rect = RectInParentClient(picture);
    EXPECT_EQ(rect.right - rect.left, 66);
    EXPECT_EQ(rect.bottom - rect.top, 59);
}

TEST_F(BuiltWindow, PasswordFieldIsMasked) {
    HWND password = ChildWithId(s_frame, kPassword);
    EXPECT_TRUE(StyleOf(password) & ES_PASSWORD);
    EXPECT_NE(PasswordCharOf(password), 0);
    EXPECT_EQ(PasswordCharOf(ChildWithId(s_frame, kUserName)), 0);
}

TEST_F(BuiltWindow, IsNotMinimisedByDefault) {
    EXPECT_FALSE(IsShownMinimised(s_frame));
}

// Characters typed into a caption field are refused: the captions are read-only.
TEST_F(BuiltWindow, CaptionFieldsRefuseTyping) {
    for (int id :
         {kAddressCaption, kPortCaption, kUserNameCaption, kPasswordCaption, kSleepTimeCaption}) {
        HWND caption = ChildWithId(s_frame, id);
        const std::string before = TextOf(caption);
        PostChars(caption, "xyz");
        PostKeyPress(caption, VK_DELETE);
        PostKeyPress(caption, VK_BACK);
        FlushPosted(caption);
        EXPECT_EQ(TextOf(caption), before) << "caption " << id;
    }
    EXPECT_EQ(TextOf(s_frame), "Morvane 10.0.0.5 5902");
}

// ---------------------------------------------------------------------------------------
// A window of its own per test: the choices and the fields change.

class OwnWindow : public ::testing::Test {
protected:
    void Start(bool marker) {
        if (marker)
            WriteWholeFile(m_dir.File("defaults.cfg"), "");
        ASSERT_TRUE(m_window.Open("10.0.0.5:2", m_dir.Path()));
        const std::vector<HWND> choices = ChildrenWithId(m_window.Frame(), kViewerChoice);
        ASSERT_EQ(choices.size(), 2u);
        m_ultraReal = m_window.UltraRealChoice();
        m_tight = m_window.TightChoice();
        ASSERT_EQ(choices[0], m_ultraReal);
        ASSERT_EQ(choices[1], m_tight);
        m_frame = m_window.Frame();
    }
    // Returns once the launcher has handled what was posted to it.
    void Settle() { m_window.Settle(); }
    void TearDown() override {
        if (m_frame != nullptr && ::IsWindow(m_frame))
            m_window.CloseAndExpectEnd();
    }

    TempDir m_dir;
    LauncherWindow m_window;
    HWND m_frame = nullptr;
    HWND m_ultraReal = nullptr;
    HWND m_tight = nullptr;
};

struct ChoiceCase {
    const char* name;
    bool marker;
    int clickOn; // 0: UltraVNC, RealVNC; 1: TightVNC
    bool tightAfter;
};

MORVANE_PRINTS_NAME(ChoiceCase)

class ChoicePair : public OwnWindow, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoicePair, HoldsExactlyOneSelection) {
    const ChoiceCase& c = GetParam();
    Start(c.marker);
    EXPECT_EQ(CheckOf(m_ultraReal), c.marker ? BST_UNCHECKED : BST_CHECKED);
    EXPECT_EQ(CheckOf(m_tight), c.marker ? BST_CHECKED : BST_UNCHECKED);
    Click(c.clickOn == 0 ? m_ultraReal : m_tight);
    Settle();
    EXPECT_EQ(CheckOf(m_tight), c.tightAfter ? BST_CHECKED : BST_UNCHECKED);
    EXPECT_EQ(CheckOf(m_ultraReal), c.tightAfter ? BST_UNCHECKED : BST_CHECKED);
    // A click on a choice neither closes the window nor touches the marker.
    EXPECT_TRUE(m_window.Running());
    EXPECT_EQ(FileExists(m_dir.File("defaults.cfg")), c.marker);
    EXPECT_EQ(TextOf(m_frame), "Morvane 10.0.0.5 5902");
}

const ChoiceCase kChoiceCases[] = {
    {"NoMarkerClickOther", false, 1, true},
    {"NoMarkerClickSelected", false, 0, false},
    {"MarkerClickOther", true, 0, false},
    {"MarkerClickSelected", true, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Window, ChoicePair, ::testing::ValuesIn(kChoiceCases),
                         morvane_cases::ByName());

TEST_F(OwnWindow, ChoiceMovesBackAndForth) {
    Start(false);
    for (int round = 0; round < 3; ++round) {
        Click(m_tight);
        Settle();
        EXPECT_EQ(CheckOf(m_tight), BST_CHECKED);
        EXPECT_EQ(CheckOf(m_ultraReal), BST_UNCHECKED);
        Click(m_ultraReal);
        Settle();
        EXPECT_EQ(CheckOf(m_tight), BST_UNCHECKED);
        EXPECT_EQ(CheckOf(m_ultraReal), BST_CHECKED);
    }
}

// The fields take no more than fits their visible width.
struct WidthCase {
    const char* name;
    int id;
    bool masked; // every character shows as the same mask character
};

MORVANE_PRINTS_NAME(WidthCase)

class FieldWidth : public OwnWindow, public ::testing::WithParamInterface<WidthCase> {
protected:
    LRESULT TypeAndCount(HWND field, char c) {
        Send(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
        PostChars(field, std::string(200, c));
        Settle();
        return Send(field, WM_GETTEXTLENGTH);
    }
};

TEST_P(FieldWidth, StopsTypingWhenFull) {
    Start(false);
    HWND field = ChildWithId(m_frame, GetParam().id);
    ASSERT_NE(field, nullptr);
    const LRESULT wide = TypeAndCount(field, 'W');
    EXPECT_GT(wide, 3) << "the field took hardly anything";
    EXPECT_LT(wide, 40) << "the field took more than fits its width";
    const LRESULT narrow = TypeAndCount(field, '1');
    EXPECT_LT(narrow, 200);
    if (GetParam().masked)
        EXPECT_EQ(narrow, wide) << "the mask characters fill the field alike";
    else
        EXPECT_GT(narrow, wide) << "narrow characters fit in greater number";
}

const WidthCase kWidthCases[] = {
    {"UserName", kUserName, false},
    {"Password", kPassword, true},
    {"SleepTime", kSleepTime, false},
};

INSTANTIATE_TEST_SUITE_P(Window, FieldWidth, ::testing::ValuesIn(kWidthCases),
                         morvane_cases::ByName());

// Typing into the user-name field reaches it; the sleep field stays editable.
TEST_F(OwnWindow, UserNameAndSleepFieldsTakeTyping) {
    Start(false);
    HWND userName = ChildWithId(m_frame, kUserName);
    PostChars(userName, "alice");
    HWND sleep = ChildWithId(m_frame, kSleepTime);
    PostKeyPress(sleep, VK_END);
    PostChars(sleep, "0");
    Settle();
    EXPECT_EQ(TextOf(userName), "alice");
    EXPECT_EQ(TextOf(sleep), "30000");
    EXPECT_EQ(TextOf(m_frame), "Morvane 10.0.0.5 5902");
}

} // namespace

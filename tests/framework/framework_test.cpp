// The window framework on its own: message-map dispatch with base-class
// chaining, control-colour reflection, creation of frames and controls,
// self-deletion, the quit on the main window's end, and pre-translation.
#include "framework/controls.h"
#include "framework/frame_wnd.h"
#include "framework/gdi.h"
#include "framework/win_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CWinApp g_app; // registers itself as the application object

std::vector<std::string> g_events;

class BaseFrame : public CFrameWnd {
public:
    ~BaseFrame() override { g_events.push_back("frame deleted"); }
    void OnBaseCommand() { g_events.push_back("base 43"); }
    void OnOverridden() { g_events.push_back("base 44"); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseFrame, CFrameWnd)
ON_BN_CLICKED(43, OnBaseCommand)
ON_BN_CLICKED(44, OnOverridden)
END_MESSAGE_MAP()

class TestFrame : public BaseFrame {
public:
    void OnClick() { g_events.push_back("clicked 42"); }
    void OnDerived44() { g_events.push_back("derived 44"); }
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message == WM_APP)
            g_events.push_back("frame pretranslate");
        return msg->message == WM_APP && msg->wParam == 2;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestFrame, BaseFrame)
ON_BN_CLICKED(42, OnClick)
ON_BN_CLICKED(44, OnDerived44)
END_MESSAGE_MAP()

class ColouredEdit : public CEdit {
public:
    explicit ColouredEdit(bool giveBrush) : m_giveBrush(giveBrush) {
        m_brush.CreateSolidBrush(RGB(35, 15, 130));
    }
    UINT m_lastKind = 99;
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message == WM_APP)
            g_events.push_back("edit pretranslate");
        return msg->message == WM_APP && msg->wParam == 1;
    }

protected:
    HBRUSH CtlColor(CDC* dc, UINT kind) {
        m_lastKind = kind;
        dc->SetTextColor(RGB(255, 255, 255));
        dc->SetBkColor(RGB(35, 15, 130));
        return m_giveBrush ? static_cast<HBRUSH>(m_brush) : nullptr;
    }
    bool m_giveBrush;
    CBrush m_brush;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ColouredEdit, CEdit)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

struct FrameFixture : ::testing::Test {
    void SetUp() override {
        g_events.clear();
        frame = new TestFrame;
        const RECT rect = {100, 120, 420, 405};
        LPCSTR cls = AfxRegisterWndClass(CS_HREDRAW | CS_VREDRAW, nullptr,
                                         static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)), nullptr);
        ASSERT_TRUE(frame->Create(cls, "framework test", WS_CAPTION | WS_SYSMENU, rect));
        hFrame = frame->m_hWnd;
    }
    void TearDown() override {
        if (IsWindow(hFrame))
            DestroyWindow(hFrame);
        g_app.m_pMainWnd = nullptr;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    TestFrame* frame = nullptr;
    HWND hFrame = nullptr;
};

TEST_F(FrameFixture, ClicksReachTheirHandlersAlongTheChainOfMaps) {
    CButton button42, button43, button44, button45;
    ASSERT_TRUE(button42.Create("42", WS_VISIBLE, RECT{0, 0, 50, 20}, frame, 42));
    ASSERT_TRUE(button43.Create("43", WS_VISIBLE, RECT{0, 30, 50, 50}, frame, 43));
    ASSERT_TRUE(button44.Create("44", WS_VISIBLE, RECT{0, 60, 50, 80}, frame, 44));
    ASSERT_TRUE(button45.Create("45", WS_VISIBLE, RECT{0, 90, 50, 110}, frame, 45));
    button42.SendMessage(BM_CLICK);
    button43.SendMessage(BM_CLICK);
    button44.SendMessage(BM_CLICK);
    button45.SendMessage(BM_CLICK); // no entry anywhere: nothing happens
    // Another notification code from a known ID is not a click.
    SendMessageA(hFrame, WM_COMMAND, MAKEWPARAM(42, BN_SETFOCUS), (LPARAM)button42.m_hWnd);
    EXPECT_EQ(g_events, (std::vector<std::string>{"clicked 42", "base 43", "derived 44"}));
}

TEST_F(FrameFixture, FramesGetAClientEdgeAndControlsTheirRectangles) {
    EXPECT_TRUE(GetWindowLongA(hFrame, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
    RECT outer;
    GetWindowRect(hFrame, &outer);
    EXPECT_EQ(outer.left, 100);
    EXPECT_EQ(outer.top, 120);
    EXPECT_EQ(outer.right, 420);
    EXPECT_EQ(outer.bottom, 405);

    CEdit edit;
    ASSERT_TRUE(edit.Create(WS_VISIBLE | WS_BORDER, RECT{120, 75, 300, 95}, frame, 300));
    EXPECT_TRUE(GetWindowLongA(edit.m_hWnd, GWL_STYLE) & WS_CHILD);
    EXPECT_EQ(GetDlgCtrlID(edit.m_hWnd), 300);
    EXPECT_EQ(GetParent(edit.m_hWnd), hFrame);
    RECT r;
    GetWindowRect(edit.m_hWnd, &r);
    MapWindowPoints(nullptr, hFrame, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.top, 75);
    EXPECT_EQ(r.right, 300);
    EXPECT_EQ(r.bottom, 95);
    EXPECT_EQ(CWnd::FromHandlePermanent(edit.m_hWnd), &edit);
    // Everything the object does not handle still reaches the system's control.
    edit.SetWindowText("typed");
    char text[16] = {};
    edit.GetWindowText(text, sizeof text);
    EXPECT_STREQ(text, "typed");
}

TEST_F(FrameFixture, ControlColourIsAnsweredByTheControlItself) {
    ColouredEdit coloured(true), refusing(false);
    ASSERT_TRUE(coloured.Create(WS_VISIBLE, RECT{0, 0, 100, 20}, frame, 700));
    ASSERT_TRUE(refusing.Create(WS_VISIBLE, RECT{0, 30, 100, 50}, frame, 701));
    HWND plain =
        CreateWindowExA(0, "EDIT", "", WS_CHILD, 0, 60, 100, 20, hFrame, nullptr, nullptr, nullptr);
    HDC dc = GetDC(coloured.m_hWnd);
    for (UINT message = WM_CTLCOLORMSGBOX; message <= WM_CTLCOLORSTATIC; ++message) {
        SetTextColor(dc, RGB(0, 0, 0));
        LRESULT brush = SendMessageA(hFrame, message, (WPARAM)dc, (LPARAM)coloured.m_hWnd);
        EXPECT_NE(brush, 0);
        EXPECT_EQ(GetObjectType(reinterpret_cast<HGDIOBJ>(brush)), (DWORD)OBJ_BRUSH);
        EXPECT_EQ(coloured.m_lastKind, message - WM_CTLCOLORMSGBOX);
        EXPECT_EQ(GetTextColor(dc), RGB(255, 255, 255));
        EXPECT_EQ(GetBkColor(dc), RGB(35, 15, 130));
    }
    // A null answer, or a control with no object, gets the system's colours.
    LRESULT fallback = SendMessageA(hFrame, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)refusing.m_hWnd);
    EXPECT_EQ(fallback,
              DefWindowProcA(hFrame, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)refusing.m_hWnd));
    EXPECT_EQ(refusing.m_lastKind, 6u) << "the control was asked first";
    LRESULT unattached = SendMessageA(hFrame, WM_CTLCOLOREDIT, (WPARAM)dc, (LPARAM)plain);
    EXPECT_EQ(unattached, DefWindowProcA(hFrame, WM_CTLCOLOREDIT, (WPARAM)dc, (LPARAM)plain));
    ReleaseDC(coloured.m_hWnd, dc);
}

TEST_F(FrameFixture, PreTranslationWalksFromTheTargetUpToTheMainWindow) {
    ColouredEdit edit(true);
    ASSERT_TRUE(edit.Create(WS_VISIBLE, RECT{0, 0, 100, 20}, frame, 700));
    g_app.m_pMainWnd = frame;
    MSG msg = {};
    msg.hwnd = edit.m_hWnd;
    msg.message = WM_APP;
    msg.wParam = 0; // nobody takes it
    EXPECT_FALSE(g_app.PreTranslateMessage(&msg));
    EXPECT_EQ(g_events, (std::vector<std::string>{"edit pretranslate", "frame pretranslate"}));
    g_events.clear();
    msg.wParam = 1; // the edit takes it: the frame is not asked
    EXPECT_TRUE(g_app.PreTranslateMessage(&msg));
    EXPECT_EQ(g_events, (std::vector<std::string>{"edit pretranslate"}));
    g_events.clear();
    msg.wParam = 2;
    EXPECT_TRUE(g_app.PreTranslateMessage(&msg));
    EXPECT_EQ(g_events, (std::vector<std::string>{"edit pretranslate", "frame pretranslate"}));
}

TEST_F(FrameFixture, ClosingTheMainWindowDeletesItAndQuitsWithZero) {
    g_app.m_pMainWnd = frame;
    frame->ShowWindow(SW_SHOW);
    CEdit* child = new CEdit; // owned by the test; its window goes with the frame
    ASSERT_TRUE(child->Create(WS_VISIBLE, RECT{0, 0, 10, 10}, frame, 5));
    HWND hChild = child->m_hWnd;
    SendMessageA(hFrame, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hFrame));
    EXPECT_FALSE(IsWindow(hChild));
    EXPECT_EQ(child->m_hWnd, nullptr) << "a destroyed control is detached from its object";
    EXPECT_EQ(CWnd::FromHandlePermanent(hFrame), nullptr);
    EXPECT_EQ(g_app.m_pMainWnd, nullptr);
    EXPECT_EQ(g_events, (std::vector<std::string>{"frame deleted"}));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
    delete child;
}

TEST_F(FrameFixture, AWindowThatIsNotTheMainOneEndsWithoutAQuit) {
    DestroyWindow(hFrame);
    EXPECT_EQ(g_events, (std::vector<std::string>{"frame deleted"}));
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST(Framework, ClassesAreRegisteredOncePerSetOfValues) {
    LPCSTR first = AfxRegisterWndClass(CS_HREDRAW, nullptr, nullptr, nullptr);
    std::string name = first;
    WNDCLASSA wc;
    ASSERT_TRUE(GetClassInfoA(GetModuleHandleA(nullptr), name.c_str(), &wc));
    EXPECT_EQ(wc.style, (UINT)CS_HREDRAW);
    EXPECT_EQ(std::string(AfxRegisterWndClass(CS_HREDRAW, nullptr, nullptr, nullptr)), name);
    EXPECT_NE(std::string(AfxRegisterWndClass(CS_VREDRAW, nullptr, nullptr, nullptr)), name);
}

TEST(Framework, ABrushOwnsItsHandle) {
    HGDIOBJ handle;
    {
        CBrush brush;
        ASSERT_TRUE(brush.CreateSolidBrush(RGB(1, 2, 3)));
        handle = brush.m_hObject;
        EXPECT_EQ(GetObjectType(handle), (DWORD)OBJ_BRUSH);
    }
    EXPECT_EQ(GetObjectType(handle), 0u) << "the brush was not deleted with its owner";
}

} // namespace

#include "launch_wait.h"

#include "launcher_wnd.h"

namespace {

// Input that reached the queue but was not handled: dropped when a wait is
// over, so that nothing of it is applied after the wait (to a message box, to
// the fields or to Ok).
void DropQueuedInput() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
    while (::PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
}

} // namespace

WaitEnd LauncherWait::WaitFor(const HANDLE* handles, DWORD count, DWORD milliseconds,
                              DWORD* signalled) {
    const DWORD started = ::GetTickCount();
    for (;;) {
        if (m_window->LaunchStop() != kWaitDone)
            return m_window->LaunchStop();
        const DWORD sincePress = ::GetTickCount() - m_window->PressedAt();
        const int32_t seconds = static_cast<int32_t>(sincePress / 1000);
        if (seconds != m_secondsShown) {
            m_secondsShown = seconds;
            m_window->ShowWaitingSeconds(static_cast<uint32_t>(seconds));
        }
        const DWORD waited = ::GetTickCount() - started;
        const DWORD left = waited < milliseconds ? milliseconds - waited : 0;
        // Awake at the next second at least, for the caption.
        const DWORD toNextSecond = 1000 - sincePress % 1000;
        const DWORD result =
            ::MsgWaitForMultipleObjectsEx(count, handles, left < toNextSecond ? left : toNextSecond,
                                          QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result < WAIT_OBJECT_0 + count) {
            *signalled = result - WAIT_OBJECT_0;
            return kWaitDone;
        }
        if (result == WAIT_OBJECT_0 + count)
            HandleMessages();
        else if (left == 0 || result == WAIT_FAILED) {
            *signalled = count;
            return kWaitDone;
        }
    }
}

void LauncherWait::HandleMessages() {
    CWinApp* app = AfxGetApp();
    MSG msg;
    while (m_window->LaunchStop() == kWaitDone && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The message loop's to see; the launch ends as by the close.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            m_window->SendMessage(WM_CLOSE);
            return;
        }
        if (app == nullptr || !app->PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

void CLauncherWnd::EnableInput(BOOL enable) {
    CWnd* const fields[] = {&m_userNameEdit,    &m_passwordEdit, &m_sleepTimeEdit,
                            &m_ultraRealChoice, &m_tightChoice,  &m_okButton};
    for (CWnd* field : fields)
        ::EnableWindow(field->m_hWnd, enable);
}

void CLauncherWnd::BeginWaiting() {
    m_waiting = true;
    m_focusBeforeWait = ::GetFocus();
    // The focus goes to Cancel before the fields go dim, so that Escape and the
    // space bar still reach the window.
    m_cancelButton.SetFocus();
    EnableInput(FALSE);
    ::SetCursor(::LoadCursorA(nullptr, IDC_APPSTARTING));
}

void CLauncherWnd::EndWaiting() {
    DropQueuedInput();
    EnableInput(TRUE);
    char title[kTitleSize];
    ComposeTitle(title, nullptr, 0);
    SetWindowText(title);
    m_waiting = false;
    if (m_focusBeforeWait != nullptr && ::IsWindow(m_focusBeforeWait))
        ::SetFocus(m_focusBeforeWait);
    ::SetCursor(::LoadCursorA(nullptr, IDC_ARROW));
}

void CLauncherWnd::ShowWaitingSeconds(uint32_t seconds) {
    if (!m_waiting)
        return;
    char title[kTitleSize];
    ComposeTitle(title, " - waiting for the tunnel, ", static_cast<int32_t>(seconds));
    SetWindowText(title);
}

LRESULT CLauncherWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_launching) {
        // The close box, the system menu and Alt+F4 stop the launch first; the
        // window closes once its tunnel is ended (ok_command.cpp).
        if (message == WM_CLOSE) {
            m_launchStop = kWaitClosed;
            return 0;
        }
        if (message == WM_SETCURSOR && m_waiting) {
            ::SetCursor(::LoadCursorA(nullptr, IDC_APPSTARTING));
            return TRUE;
        }
    }
    return CFrameWnd::WindowProc(message, wParam, lParam);
}

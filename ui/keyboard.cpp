#include "launcher_wnd.h"

// The frame is not a dialog, so it has no dialog navigation of its own: Tab
// cycles through the four controls a user needs in turn, and Enter in the
// password field launches. The frame's default pre-translation never runs.
BOOL CLauncherWnd::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN)
        return FALSE;
    // While a launch waits, Escape stops it as Cancel does, and neither Tab
    // nor Enter moves or launches anything.
    if (m_waiting) {
        if (msg->wParam == VK_ESCAPE)
            m_launchStop = kWaitCancelled;
        return msg->wParam == VK_ESCAPE || msg->wParam == VK_TAB || msg->wParam == VK_RETURN;
    }
    if (msg->wParam == VK_TAB) {
        struct Step {
            CWnd* from;
            CWnd* to;
        };
        const Step cycle[] = {{&m_userNameEdit, &m_passwordEdit},
                              {&m_passwordEdit, &m_okButton},
                              {&m_okButton, &m_cancelButton},
                              {&m_cancelButton, &m_userNameEdit}};
        for (const Step& step : cycle) {
            if (msg->hwnd == step.from->m_hWnd) {
                step.to->SetFocus();
                return TRUE;
            }
        }
        return FALSE;
    }
    if (msg->wParam == VK_RETURN && msg->hwnd == m_passwordEdit.m_hWnd) {
        OnOk();
        return TRUE;
    }
    return FALSE;
}

#include "launcher_wnd.h"

#include "../launch/crt_errno.h"
#include "../launch/ok_sequence.h"
#include "../launch/ok_system_win.h"
#include "../tunnel/tunnel_win.h"
#include "launch_wait.h"

namespace {

// The Ok command's reads of the launcher's fields and its message box; what
// it asks of the system is Win32OkSystem's.
class LauncherOkWindow : public OkWindow {
public:
    LauncherOkWindow(CLauncherWnd* frame, CEdit* userName, CEdit* password, CEdit* sleepTime,
                     CButton* tightChoice)
        : m_frame(frame), m_userName(userName), m_password(password), m_sleepTime(sleepTime),
          m_tightChoice(tightChoice) {}

    void ReadUserName(char* text, int size) override { m_userName->GetWindowText(text, size); }
    void ReadPassword(uint16_t* text, int size) override {
        m_password->GetUnicodeText(reinterpret_cast<WCHAR*>(text), size);
    }
    void ReadSleepTime(char* text, int size) override { m_sleepTime->GetWindowText(text, size); }
    bool TightVncSelected() override { return m_tightChoice->SendMessage(BM_GETCHECK) != 0; }
    void BeginWaiting() override { m_frame->BeginWaiting(); }
    void EndWaiting() override { m_frame->EndWaiting(); }
    void ShowStartError(const char* message) override {
        m_frame->MessageBox(message, "Error", MB_OK);
    }

private:
    CLauncherWnd* m_frame;
    CEdit* m_userName;
    CEdit* m_password;
    CEdit* m_sleepTime;
    CButton* m_tightChoice;
};

} // namespace

void CLauncherWnd::OnOk() {
    // Ok cannot start a second launch from within the first one's waits.
    if (m_launching)
        return;
    m_launching = true;
    m_launchStop = kWaitDone;
    OkOutcome outcome = kOkOver;
    {
        LauncherOkWindow window(this, &m_userNameEdit, &m_passwordEdit, &m_sleepTimeEdit,
                                &m_tightChoice);
        Win32OkSystem system;
        m_pressedAt = system.Milliseconds();
        LauncherWait wait(this);
        Win32TunnelSteps tunnel(&wait);
        outcome =
            RunOkCommand(&window, &system, &tunnel, m_address, m_port, &m_sleepTime, &m_tightVnc);
    }
    // Closed during the launch (also while its last message showed): the
    // window closes now that its tunnel is ended, as the close box does,
    // without recording anything.
    const bool closed = outcome == kOkClosed || m_launchStop == kWaitClosed;
    m_launching = false;
    m_launchStop = kWaitDone;
    if (closed)
        PostMessage(WM_CLOSE);
}

const char* CLauncherWnd::SpawnErrorText(int32_t error) {
    return SpawnErrorMessage(error);
}

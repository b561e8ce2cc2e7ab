#include "launcher_wnd.h"

#include "../launch/crt_errno.h"
#include "../launch/ok_sequence.h"
#include "../launch/ok_system_win.h"

namespace {

// The Ok command's reads of the launcher's fields and its message box; what
// it asks of the system is Win32OkSystem's.
class LauncherOkWindow : public OkWindow {
public:
    LauncherOkWindow(CWnd* frame, CEdit* userName, CEdit* password, CEdit* sleepTime,
                     CButton* tightChoice)
        : m_frame(frame), m_userName(userName), m_password(password), m_sleepTime(sleepTime),
          m_tightChoice(tightChoice) {}

    void ReadUserName(char* text, int size) override { m_userName->GetWindowText(text, size); }
    void ReadPassword(uint16_t* text, int size) override {
        m_password->GetUnicodeText(reinterpret_cast<WCHAR*>(text), size);
    }
    void ReadSleepTime(char* text, int size) override { m_sleepTime->GetWindowText(text, size); }
    bool TightVncSelected() override { return m_tightChoice->SendMessage(BM_GETCHECK) != 0; }
    void ShowStartError(const char* message) override {
        m_frame->MessageBox(message, "Error", MB_OK);
    }

private:
    CWnd* m_frame;
    CEdit* m_userName;
    CEdit* m_password;
    CEdit* m_sleepTime;
    CButton* m_tightChoice;
};

} // namespace

void CLauncherWnd::OnOk() {
    LauncherOkWindow window(this, &m_userNameEdit, &m_passwordEdit, &m_sleepTimeEdit,
                            &m_tightChoice);
    Win32OkSystem system;
    RunOkCommand(&window, &system, m_address, m_port, &m_sleepTime, &m_tightVnc);
}

const char* CLauncherWnd::SpawnErrorText(int32_t error) {
    return SpawnErrorMessage(error);
}

#pragma once
#include "../app/connection_parameters.h"
#include "../framework/controls.h"
#include "../framework/frame_wnd.h"
#include "../framework/win_app.h"
#include "../tunnel/tunnel_steps.h"
#include "coloured_controls.h"

#include <stdint.h>

// The launcher's one window: target address and port, user name, password,
// viewer family, sleep time, Ok and Cancel.
// Its members live by concern, all in ui/: the constructor, the controls and
// Cancel in launcher_wnd.cpp, the keyboard in keyboard.cpp, Ok in
// ok_command.cpp, the window while a launch waits in launch_wait.cpp. Ok only
// hands the window's fields to the portable Ok sequence (launch/ok_sequence.h),
// so that the order of its reads, starts, waits and marker is tested natively;
// the window side stays thin.
class CLauncherWnd : public CFrameWnd {
public:
    // Reads the command-line tail (ending the process on a rejected one), the
    // remembered viewer family, and builds the hidden window.
    CLauncherWnd(int32_t count, const char* tail);
    ~CLauncherWnd() override;

    BOOL PreTranslateMessage(MSG* msg) override;

    // While a launch waits (launch_wait.cpp): the fields, the family and Ok
    // take no input, the pointer and the caption say that it waits, and
    // Cancel or the close stop it; the way the user stopped it, or kWaitDone.
    void BeginWaiting();
    void EndWaiting();
    void ShowWaitingSeconds(uint32_t seconds);
    WaitEnd LaunchStop() const { return m_launchStop; }
    uint32_t PressedAt() const { return m_pressedAt; }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnOk();
    void OnCancel();
    const char* SpawnErrorText(int32_t error);

private:
    void ReadConnectionParameters(int32_t count, const char* tail);
    void CreateControls();
    // "Morvane ADDRESS PORT"; with a suffix, "Morvane", the suffix and the seconds.
    static const int kTitleSize = 96;
    void ComposeTitle(char* title, const char* suffix, int32_t seconds) const;
    void EnableInput(BOOL enable);

    CStatic m_picture;
    CLabelEdit m_addressLabel;
    CLabelEdit m_portLabel;
    CLabelEdit m_userNameLabel;
    CLabelEdit m_passwordLabel;
    CLabelEdit m_sleepTimeLabel;
    CEdit m_userNameEdit;
    CEdit m_passwordEdit;
    CEdit m_sleepTimeEdit;
    CChoiceButton m_ultraRealChoice;
    CChoiceButton m_tightChoice;
    CButton m_okButton;
    CButton m_cancelButton;
    char m_address[kAddressFieldSize];
    char m_port[kPortFieldSize];
    BOOL m_tightVnc;
    int32_t m_sleepTime;
    // One launch at a time: Ok during a launch's waits starts nothing.
    bool m_launching = false;
    bool m_waiting = false;
    WaitEnd m_launchStop = kWaitDone;
    uint32_t m_pressedAt = 0;
    HWND m_focusBeforeWait = nullptr;

    DECLARE_MESSAGE_MAP()
};

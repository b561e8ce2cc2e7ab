#pragma once
#include "../framework/controls.h"
#include "../framework/frame_wnd.h"
#include "../framework/win_app.h"
#include "coloured_controls.h"

#include <stdint.h>

// The launcher's one window: target address and port, user name, password,
// viewer family, sleep time, Ok and Cancel.
class CLauncherWnd : public CFrameWnd {
public:
    // Reads the command-line tail (ending the process on a rejected one), the
    // remembered viewer family, and builds the hidden window.
    CLauncherWnd(int32_t count, const char* tail);
    ~CLauncherWnd() override;

    BOOL PreTranslateMessage(MSG* msg) override;

protected:
    void OnOk();
    void OnCancel();
    const char* SpawnErrorText(int32_t error);

private:
    void ReadConnectionParameters(int32_t count, const char* tail);
    void CreateControls();
    void ShowStartError(const char* prefix, int32_t error);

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
    char m_address[20];
    char m_port[12];
    BOOL m_tightVnc;
    int32_t m_sleepTime;

    DECLARE_MESSAGE_MAP()
};

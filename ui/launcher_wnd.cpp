#include "launcher_wnd.h"

#include "../app/bounded_text.h"
#include "../app/connection_parameters.h"
#include "../app/marker_files_win.h"
#include "../app/viewer_marker.h"
#include "control_ids.h"

#include <stdlib.h>

BEGIN_MESSAGE_MAP(CLauncherWnd, CFrameWnd)
ON_BN_CLICKED(kIdOk, OnOk)
ON_BN_CLICKED(kIdCancel, OnCancel)
END_MESSAGE_MAP()

namespace {

const DWORD kFrameStyle = WS_CAPTION | WS_SYSMENU;
const RECT kFrameRect = {320, 200, 640, 485};
const DWORD kCaptionStyle = WS_VISIBLE | WS_BORDER | ES_CENTER;
const DWORD kChoiceStyle = WS_VISIBLE | BS_AUTORADIOBUTTON;
const DWORD kPushStyle = WS_VISIBLE | BS_PUSHBUTTON;

RECT Rect(LONG left, LONG top, LONG right, LONG bottom) {
    return RECT{left, top, right, bottom};
}

void CreateCaption(CLabelEdit* caption, const RECT& rect, CWnd* parent, UINT id, LPCSTR text) {
    caption->Create(kCaptionStyle, rect, parent, id);
    // Read-only before the text is set: the caption can be selected, never changed.
    caption->SendMessage(EM_SETREADONLY, TRUE);
    caption->SetWindowText(text);
}

} // namespace

CLauncherWnd::CLauncherWnd(int32_t count, const char* tail) {
    ReadConnectionParameters(count, tail);

    char title[kTitleSize];
    ComposeTitle(title, nullptr, 0);
    HICON icon = ::LoadIconA(AfxGetInstanceHandle(), "MYICON");
    LPCSTR className = AfxRegisterWndClass(
        CS_HREDRAW | CS_VREDRAW, nullptr, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)), icon);
    if (!Create(className, title, kFrameStyle, kFrameRect)) {
        // Without its window the launcher has nothing to offer; it must not
        // linger invisibly in a message loop.
        exit(0);
    }
    CreateControls();
    m_userNameEdit.SetFocus();
}

CLauncherWnd::~CLauncherWnd() {}

void CLauncherWnd::ReadConnectionParameters(int32_t count, const char* tail) {
    CommandLineReading reading;
    if (ReadCommandLine(count, tail, &reading) != CommandLineVerdict::Accepted) {
        MessageBox(reading.message, "Error", MB_OK);
        exit(0);
    }
    // The reading's fields have the sizes of these members, so the copies are
    // never cut: their results say nothing here.
    static_assert(sizeof m_address == sizeof reading.address, "address fields differ");
    static_assert(sizeof m_port == sizeof reading.port, "port fields differ");
    CopyText(m_address, sizeof m_address, reading.address);
    CopyText(m_port, sizeof m_port, reading.port);
    Win32MarkerFiles markerFiles;
    m_tightVnc = IsMarkerPresent(&markerFiles) ? 1 : 0;
    m_sleepTime = SettleSleepTime(reading.sleepText);
}

void CLauncherWnd::CreateControls() {
    m_picture.Create(nullptr, WS_VISIBLE | SS_BITMAP, Rect(10, 10, 0, 0), this, kIdPicture);
    HBITMAP bitmap = ::LoadBitmapA(AfxGetInstanceHandle(), "BITMAP1");
    m_picture.SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));

    CreateCaption(&m_addressLabel, Rect(100, 30, 230, 50), this, kIdAddressLabel, m_address);
    CreateCaption(&m_portLabel, Rect(250, 30, 300, 50), this, kIdPortLabel, m_port);
    CreateCaption(&m_userNameLabel, Rect(10, 75, 110, 95), this, kIdUserNameLabel, "User Name");

    m_userNameEdit.Create(WS_VISIBLE | WS_BORDER, Rect(120, 75, 300, 95), this, kIdUserNameEdit);
    m_userNameEdit.SetWindowText("");

    CreateCaption(&m_passwordLabel, Rect(10, 120, 110, 140), this, kIdPasswordLabel, "Password");

    // A Unicode control: a password may hold characters that the ANSI code page lacks.
    m_passwordEdit.CreateUnicode(WS_VISIBLE | WS_BORDER | ES_PASSWORD, Rect(120, 120, 300, 140),
                                 this, kIdPasswordEdit);
    m_passwordEdit.SetWindowText("");

    m_ultraRealChoice.Create("UltraVNC, RealVNC", kChoiceStyle, Rect(10, 160, 195, 180), this,
                             kIdViewerChoice);
    if (!m_tightVnc)
        m_ultraRealChoice.SendMessage(BM_SETCHECK, BST_CHECKED);
    m_tightChoice.Create("TightVNC", kChoiceStyle, Rect(10, 185, 195, 205), this, kIdViewerChoice);
    if (m_tightVnc)
        m_tightChoice.SendMessage(BM_SETCHECK, BST_CHECKED);

    CreateCaption(&m_sleepTimeLabel, Rect(200, 160, 300, 180), this, kIdSleepTimeLabel,
                  "Sleep Time");

    m_sleepTimeEdit.Create(kCaptionStyle, Rect(200, 185, 300, 205), this, kIdSleepTimeEdit);
    char sleepText[16];
    BoundedText(sleepText, sizeof sleepText).AppendDecimal(m_sleepTime);
    m_sleepTimeEdit.SetWindowText(sleepText);

    m_okButton.Create("Ok", kPushStyle, Rect(10, 210, 100, 240), this, kIdOk);
    m_cancelButton.Create("Cancel", kPushStyle, Rect(215, 210, 300, 240), this, kIdCancel);
}

void CLauncherWnd::ComposeTitle(char* title, const char* suffix, int32_t seconds) const {
    BoundedText text(title, kTitleSize);
    text.Append("Morvane");
    // While a launch waits, the caption has room for what it waits for and since when: the
    // target stays in the window's own fields.
    if (suffix != nullptr) {
        text.Append(suffix).AppendDecimal(seconds).Append(" s");
        return;
    }
    text.AppendChar(' ').Append(m_address).AppendChar(' ').Append(m_port);
}

void CLauncherWnd::OnCancel() {
    // During a launch, Cancel stops it; the window stays.
    if (m_launching) {
        m_launchStop = kWaitCancelled;
        return;
    }
    const bool tightVnc = m_tightChoice.SendMessage(BM_GETCHECK) != 0;
    Win32MarkerFiles markerFiles;
    RecordViewerFamily(&markerFiles, tightVnc);
    // The frame's close handling destroys the window and deletes this object
    // before the send returns: nothing may touch a member afterwards.
    SendMessage(WM_CLOSE);
}

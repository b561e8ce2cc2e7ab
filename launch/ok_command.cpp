#include "../ui/launcher_wnd.h"

#include "../app/bounded_text.h"
#include "../app/decimal.h"
#include "crt_errno.h"
#include "crt_random.h"
#include "launch_commands.h"
#include "marker_files_win.h"
#include "program_starter_win.h"
#include "viewer_marker.h"

#include <stdlib.h>
#include <time.h>

namespace {
// A field is read with room for 45 characters and the terminator.
const int kFieldReadSize = 46;
} // namespace

void CLauncherWnd::OnOk() {
    // Seeded at every Ok: two launches within one second use the same port.
    const int32_t localPort = DrawLocalPort(static_cast<uint32_t>(time(nullptr)));

    char userName[kFieldReadSize];
    m_userNameEdit.GetWindowText(userName, kFieldReadSize);
    char password[kFieldReadSize];
    m_passwordEdit.GetWindowText(password, kFieldReadSize);

    TunnelWords tunnelWords;
    const TunnelRequest tunnel = {userName, password, m_address, m_port, localPort};
    int32_t error = ComposeTunnelWords(tunnel, &tunnelWords)
                        ? StartSearchedProgram(kTunnelProgram, tunnelWords.list, kTunnelWordCount)
                        : kCrtE2BIG;
    // The password travels only on the tunnel's command line; no copy stays behind.
    ::SecureZeroMemory(password, sizeof password);
    if (error != kCrtNoError) {
        ShowStartError("Error starting Plink: ", error);
        return;
    }

    char sleepText[kFieldReadSize];
    m_sleepTimeEdit.GetWindowText(sleepText, kFieldReadSize);
    m_sleepTime = DecimalValue(sleepText);
    // The tunnel's only time to come up; a negative time waits not at all.
    ::Sleep(m_sleepTime > 0 ? static_cast<DWORD>(m_sleepTime) : 0);

    m_tightVnc = m_tightChoice.SendMessage(BM_GETCHECK) != 0 ? 1 : 0;
    Win32MarkerFiles markerFiles;
    RecordViewerFamily(&markerFiles, m_tightVnc != 0);

    ViewerWords viewerWords;
    ComposeViewerWords(ViewerNumber(localPort, m_tightVnc != 0), &viewerWords);
    error = StartSearchedProgram(kViewerProgram, viewerWords.list, kViewerWordCount);
    if (error == kCrtNoError)
        exit(0);
    ShowStartError("Error starting VNC: ", error);
}

const char* CLauncherWnd::SpawnErrorText(int32_t error) {
    return SpawnErrorMessage(error);
}

void CLauncherWnd::ShowStartError(const char* prefix, int32_t error) {
    char message[100];
    BoundedText(message, sizeof message).Append(prefix).Append(SpawnErrorText(error));
    MessageBox(message, "Error", MB_OK);
}

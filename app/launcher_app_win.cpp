#include "launcher_app_win.h"

#include "../ui/launcher_wnd.h"

#include <string.h>

CLauncherApp theApp;

BOOL CLauncherApp::InitInstance() {
    const int32_t count = static_cast<int32_t>(strlen(m_lpCmdLine));
    // The window reads the command line in its constructor; the application
    // has no main window until the constructor has returned.
    CLauncherWnd* window = new CLauncherWnd(count, m_lpCmdLine);
    m_pMainWnd = window;
    m_pMainWnd->ShowWindow(m_nCmdShow);
    ::UpdateWindow(m_pMainWnd->m_hWnd);
    return TRUE;
}

#pragma once
#include <windows.h>

class CWnd;

// The application object: exactly one, a global, which registers itself when
// constructed. The framework's entry fills its members and runs it.
class CWinApp {
public:
    explicit CWinApp(LPCSTR appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitApplication();
    virtual BOOL InitInstance();
    // The message loop, until WM_QUIT; returns ExitInstance's result.
    virtual int Run();
    virtual BOOL PreTranslateMessage(MSG* msg);
    // Returns the quit message's code; saves nothing.
    virtual int ExitInstance();

    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance;
    LPSTR m_lpCmdLine;
    int m_nCmdShow;
    CWnd* m_pMainWnd;

private:
    MSG m_msgCur;
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();

// The framework's entry: stores the tail and show state, initialises, runs
// InitInstance and the message loop; returns the exit code.
int AfxWinMain(HINSTANCE instance, HINSTANCE previous, LPSTR cmdLine, int cmdShow);

#include "frame_wnd.h"

#include "win_app.h"

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
ON_WM_CLOSE()
END_MESSAGE_MAP()

BOOL CFrameWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                       CWnd* parent, LPCSTR menuName, DWORD exStyle, void*) {
    HMENU menu = menuName != nullptr ? ::LoadMenuA(AfxGetInstanceHandle(), menuName) : nullptr;
    return CreateEx(exStyle, className, windowName, style, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top,
                    parent != nullptr ? parent->m_hWnd : nullptr, menu);
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCTA& cs) {
    // The sunken client edge belongs to frames from Windows 4.0 on.
    if (LOBYTE(LOWORD(::GetVersion())) >= 4)
        cs.dwExStyle |= WS_EX_CLIENTEDGE;
    return TRUE;
}

void CFrameWnd::PostNcDestroy() {
    delete this;
}

void CFrameWnd::OnClose() {
    // The main window disappears at once, before its children are torn down.
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd == this)
        ShowWindow(SW_HIDE);
    DestroyWindow();
}

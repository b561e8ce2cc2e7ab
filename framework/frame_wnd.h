#pragma once
#include "wnd.h"

// A top-level frame: created with a client edge, hidden and destroyed on
// WM_CLOSE, and deleted with its window.
class CFrameWnd : public CWnd {
public:
    BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                CWnd* parent = nullptr, LPCSTR menuName = nullptr, DWORD exStyle = 0,
                void* context = nullptr);

protected:
    BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
    void PostNcDestroy() override;
    void OnClose();

    DECLARE_MESSAGE_MAP()
};

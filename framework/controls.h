#pragma once
#include "wnd.h"

// The system controls, created as children and attached to their objects.
class CEdit : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
        return CWnd::Create("EDIT", nullptr, style, rect, parent, id);
    }
    // The same as a Unicode control, whose text keeps every character typed.
    BOOL CreateUnicode(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
        return CWnd::CreateUnicodeChild(L"EDIT", style, rect, parent, id);
    }
};

class CButton : public CWnd {
public:
    BOOL Create(LPCSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
        return CWnd::Create("BUTTON", caption, style, rect, parent, id);
    }
};

class CStatic : public CWnd {
public:
    BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
        return CWnd::Create("STATIC", text, style, rect, parent, id);
    }
};

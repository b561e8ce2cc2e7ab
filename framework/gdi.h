#pragma once
#include <windows.h>

// A device context handed to a control-colour handler; owns nothing.
class CDC {
public:
    explicit CDC(HDC hDC) : m_hDC(hDC) {}
    COLORREF SetTextColor(COLORREF color) { return ::SetTextColor(m_hDC, color); }
    COLORREF SetBkColor(COLORREF color) { return ::SetBkColor(m_hDC, color); }

    HDC m_hDC;
};

// A brush that owns its handle and deletes it with itself.
class CBrush {
public:
    CBrush() : m_hObject(nullptr) {}
    ~CBrush() { DeleteObject(); }
    CBrush(const CBrush&) = delete;
    CBrush& operator=(const CBrush&) = delete;

    BOOL CreateSolidBrush(COLORREF color);
    BOOL DeleteObject();
    operator HBRUSH() const { return m_hObject; }

    HBRUSH m_hObject;
};

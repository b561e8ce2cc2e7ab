#pragma once
#include "message_map.h"

// A window object: one Win32 window attached to one C++ object. Every message
// of an attached window, whether created by us or a system control subclassed
// at creation, passes through AfxWndProc to the object's message map and falls
// back to the window's original or default procedure.
class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    static CWnd* FromHandlePermanent(HWND hWnd);

    BOOL Attach(HWND hWnd);
    HWND Detach();
    BOOL SubclassWindow(HWND hWnd);

    // Creates a window. Our own classes attach at WM_NCCREATE; a system
    // class's window is attached and subclassed as soon as it exists.
    BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                  int width, int height, HWND parent, HMENU menuOrId);
    // A child control: WS_CHILD added, the client rectangle made position and size.
    BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                UINT id);
    // A child control of a system class as a Unicode window: its messages
    // reach it, and pass through the object, in their UTF-16 form.
    BOOL CreateUnicodeChild(LPCWSTR className, DWORD style, const RECT& rect, CWnd* parent,
                            UINT id);
    BOOL DestroyWindow();

    BOOL ShowWindow(int showCommand) { return ::ShowWindow(m_hWnd, showCommand); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    void SetFocus() { ::SetFocus(m_hWnd); }
    void SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
    int GetWindowText(LPSTR text, int maxCount) const {
        return ::GetWindowTextA(m_hWnd, text, maxCount);
    }
    int GetUnicodeText(LPWSTR text, int maxCount) const {
        return ::GetWindowTextW(m_hWnd, text, maxCount);
    }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }
    // Owned by this window, or by none while it does not exist yet.
    int MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
        return ::MessageBoxA(m_hWnd, text, caption, type);
    }

    virtual BOOL PreTranslateMessage(MSG* msg);
    // Offers msg to the objects of its target window and its parents, up to
    // and including stop; true when one of them took it.
    static BOOL WalkPreTranslateTree(HWND stop, MSG* msg);

    static const MessageMap* GetThisMessageMap();
    virtual const MessageMap* GetMessageMap() const;

    HWND m_hWnd;

protected:
    virtual BOOL PreCreateWindow(CREATESTRUCTA& cs);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // A control's chance to answer a message its parent received about it.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // Called after the window's last message; the object may delete itself.
    virtual void PostNcDestroy();

private:
    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT OnNcDestroy(WPARAM wParam, LPARAM lParam);

    WNDPROC m_pfnSuper;
    // The window is a Unicode one: its procedures are set and called as such.
    bool m_unicode;
};

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Registers (once) a window class with these values and our window procedure,
// and returns its name.
LPCSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon);

#include "wnd.h"

#include "gdi.h"
#include "handle_map.h"
#include "win_app.h"

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr), m_unicode(false) {}

CWnd::~CWnd() {
    if (m_hWnd != nullptr)
        DestroyWindow();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    return HandleMap::Lookup(hWnd);
}

BOOL CWnd::Attach(HWND hWnd) {
    if (hWnd == nullptr || !HandleMap::Add(hWnd, this))
        return FALSE;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    if (hWnd != nullptr)
        HandleMap::Remove(hWnd);
    m_hWnd = nullptr;
    return hWnd;
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
    if (!Attach(hWnd))
        return FALSE;
    // A Unicode window set an ANSI procedure would get its characters through
    // the code page, and lose those it lacks.
    const LONG_PTR procedure = reinterpret_cast<LONG_PTR>(&AfxWndProc);
    m_pfnSuper =
        reinterpret_cast<WNDPROC>(m_unicode ? ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, procedure)
                                            : ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, procedure));
    return TRUE;
}

BOOL CWnd::PreCreateWindow(CREATESTRUCTA&) {
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menuOrId) {
    CREATESTRUCTA cs = {};
    cs.dwExStyle = exStyle;
    cs.lpszClass = className;
    cs.lpszName = windowName;
    cs.style = static_cast<LONG>(style);
    cs.x = x;
    cs.y = y;
    cs.cx = width;
    cs.cy = height;
    cs.hwndParent = parent;
    cs.hMenu = menuOrId;
    cs.hInstance = AfxGetInstanceHandle();
    cs.lpCreateParams = this;
    if (!PreCreateWindow(cs))
        return FALSE;
    HWND hWnd =
        ::CreateWindowExA(cs.dwExStyle, cs.lpszClass, cs.lpszName, cs.style, cs.x, cs.y, cs.cx,
                          cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    if (hWnd == nullptr)
        return FALSE;
    // A window of a system class never went through AfxWndProc: take it over now.
    if (m_hWnd == nullptr)
        SubclassWindow(hWnd);
    return m_hWnd == hWnd;
}

BOOL CWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                  UINT id) {
    return CreateEx(0, className, windowName, style | WS_CHILD, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top,
                    parent != nullptr ? parent->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)));
}

BOOL CWnd::CreateUnicodeChild(LPCWSTR className, DWORD style, const RECT& rect, CWnd* parent,
                              UINT id) {
    HWND hWnd = ::CreateWindowExW(
        0, className, L"", style | WS_CHILD, rect.left, rect.top, rect.right - rect.left,
        rect.bottom - rect.top, parent != nullptr ? parent->m_hWnd : nullptr,
        reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), AfxGetInstanceHandle(), nullptr);
    m_unicode = true;
    return hWnd != nullptr && SubclassWindow(hWnd);
}

BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr)
        return FALSE;
    return ::DestroyWindow(m_hWnd);
}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

BOOL CWnd::WalkPreTranslateTree(HWND stop, MSG* msg) {
    for (HWND hWnd = msg->hwnd; hWnd != nullptr; hWnd = ::GetParent(hWnd)) {
        CWnd* wnd = FromHandlePermanent(hWnd);
        if (wnd != nullptr && wnd->PreTranslateMessage(msg))
            return TRUE;
        if (hWnd == stop)
            break;
    }
    return FALSE;
}

const MessageMap* CWnd::GetThisMessageMap() {
    static const MessageMapEntry entries[] = {{0, 0, 0, nullptr, nullptr}};
    static const MessageMap map = {nullptr, entries};
    return &map;
}

const MessageMap* CWnd::GetMessageMap() const {
    return GetThisMessageMap();
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const MessageMap* map = GetMessageMap();
    if (message == WM_COMMAND) {
        const MessageMapEntry* entry =
            FindMessageEntry(map, WM_COMMAND, HIWORD(wParam), LOWORD(wParam));
        if (entry == nullptr || entry->voidHandler == nullptr)
            return FALSE;
        (this->*entry->voidHandler)();
        *result = 0;
        return TRUE;
    }
    if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        // The control about to paint answers first; without an answer the
        // system's default colours apply.
        CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
        return child != nullptr && child->OnChildNotify(message, wParam, lParam, result);
    }
    const MessageMapEntry* entry = FindMessageEntry(map, message, 0, 0);
    if (entry == nullptr || entry->voidHandler == nullptr)
        return FALSE;
    (this->*entry->voidHandler)();
    *result = 0;
    return TRUE;
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
    if (message < WM_CTLCOLORMSGBOX || message > WM_CTLCOLORSTATIC)
        return FALSE;
    const MessageMapEntry* entry = FindMessageEntry(GetMessageMap(), WM_REFLECT_CTLCOLOR, 0, 0);
    if (entry == nullptr || entry->ctlColorHandler == nullptr)
        return FALSE;
    CDC dc(reinterpret_cast<HDC>(wParam));
    HBRUSH brush = (this->*entry->ctlColorHandler)(&dc, message - WM_CTLCOLORMSGBOX);
    if (brush == nullptr)
        return FALSE;
    *result = reinterpret_cast<LRESULT>(brush);
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper != nullptr && m_unicode)
        return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    if (m_pfnSuper != nullptr)
        return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

void CWnd::PostNcDestroy() {}

LRESULT CWnd::OnNcDestroy(WPARAM wParam, LPARAM lParam) {
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd == this) {
        app->m_pMainWnd = nullptr;
        ::PostQuitMessage(0);
    }
    LRESULT result = DefWindowProc(WM_NCDESTROY, wParam, lParam);
    if (m_pfnSuper != nullptr) {
        const LONG_PTR procedure = reinterpret_cast<LONG_PTR>(m_pfnSuper);
        if (m_unicode)
            ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, procedure);
        else
            ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, procedure);
        m_pfnSuper = nullptr;
    }
    Detach();
    PostNcDestroy(); // may delete this: nothing touches the object afterwards
    return result;
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
    if (wnd == nullptr && message == WM_NCCREATE) {
        wnd = static_cast<CWnd*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        if (wnd != nullptr && !wnd->Attach(hWnd))
            wnd = nullptr;
    }
    if (wnd == nullptr)
        return ::DefWindowProcA(hWnd, message, wParam, lParam);
    if (message == WM_NCDESTROY)
        return wnd->OnNcDestroy(wParam, lParam);
    return wnd->WindowProc(message, wParam, lParam);
}

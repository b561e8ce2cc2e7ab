#include "wnd.h"

#include "win_app.h"

namespace {

void AppendHex(char** cursor, const char* end, UINT_PTR value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[2 * sizeof value];
    int count = 0;
    do {
        digits[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count > 0 && *cursor < end)
        *(*cursor)++ = digits[--count];
}

} // namespace

LPCSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon) {
    // The name tells the values apart, so equal requests share one class.
    static char name[96];
    HINSTANCE instance = AfxGetInstanceHandle();
    const UINT_PTR parts[] = {
        reinterpret_cast<UINT_PTR>(instance), classStyle, reinterpret_cast<UINT_PTR>(cursor),
        reinterpret_cast<UINT_PTR>(background), reinterpret_cast<UINT_PTR>(icon)};
    char* cursorPos = name;
    const char* end = name + sizeof name - 1;
    const char prefix[] = "Morvane";
    for (const char* p = prefix; *p != '\0'; ++p)
        *cursorPos++ = *p;
    for (UINT_PTR part : parts) {
        if (cursorPos < end)
            *cursorPos++ = ':';
        AppendHex(&cursorPos, end, part);
    }
    *cursorPos = '\0';

    WNDCLASSA wc = {};
    if (::GetClassInfoA(instance, name, &wc))
        return name;
    wc.style = classStyle;
    wc.lpfnWndProc = &AfxWndProc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    ::RegisterClassA(&wc);
    return name;
}

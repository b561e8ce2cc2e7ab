// The process entry. The tail and the show state are formed here by the
// launcher's own rule from the raw command line, not taken from whatever rule
// the compiler's start-up code follows, and handed to the framework.
#include "../framework/win_app.h"
#include "command_tail.h"
#include "system_library_win.h"

#include <windows.h>

namespace {
bool IsSystemLeadByte(unsigned char byte) {
    return ::IsDBCSLeadByte(byte) != FALSE;
}
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    KeepLibraryLoadsInSystemFolder();
    LPSTR tail = const_cast<LPSTR>(FindCommandTail(::GetCommandLineA(), &IsSystemLeadByte));
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    ::GetStartupInfoA(&startup);
    const int show =
        (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
    return AfxWinMain(instance, nullptr, tail, show);
}

// A console program standing in for the tunnel client: the real one asks on its console
// whether to trust an unknown host key, so it needs a console that the user can see. It
// appends one line about the console it got to the file named by MORVANE_CONSOLE_LOG:
//   window=0|1  visible=0|1  input=0|1  module=PATH
// window: GetConsoleWindow() gave a window; visible: that window is shown; input: standard
// input is a console (GetConsoleMode succeeds on it). Then it stays alive for
// MORVANE_STANDIN_LIFETIME_MS milliseconds (60000 when unset), as the tunnel would, listening
// on the port of its "-L" word as the tunnel does (tunnel_listen.h).
#include "tunnel_listen.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "append_to_log.h"

int main(int argc, char** argv) {
    const DWORD startTick = GetTickCount();
    char lifetimeText[32];
    const DWORD lifetimeLength =
        GetEnvironmentVariableA("MORVANE_STANDIN_LIFETIME_MS", lifetimeText, sizeof lifetimeText);
    const DWORD lifetime = lifetimeLength > 0 && lifetimeLength < sizeof lifetimeText
                               ? static_cast<DWORD>(strtoul(lifetimeText, nullptr, 10))
                               : 60000;
    standin::Tunnel tunnel(argc, argv, startTick, lifetime);
    HWND console = GetConsoleWindow();
    DWORD mode = 0;
    const bool input = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
    char module[MAX_PATH * 4];
    GetModuleFileNameA(nullptr, module, sizeof module);
    char line[MAX_PATH * 4 + 64];
    const int length =
        snprintf(line, sizeof line, "window=%d\tvisible=%d\tinput=%d\tmodule=%s\n",
                 console != nullptr ? 1 : 0, console != nullptr && IsWindowVisible(console) ? 1 : 0,
                 input ? 1 : 0, module);

    char path[MAX_PATH * 4];
    const DWORD pathLength = GetEnvironmentVariableA("MORVANE_CONSOLE_LOG", path, sizeof path);
    if (pathLength > 0 && pathLength < sizeof path && length > 0) {
        AppendToLog(path, line, static_cast<DWORD>(length));
    }

    tunnel.Open();
    const DWORD lived = GetTickCount() - startTick;
    Sleep(lived < lifetime ? lifetime - lived : 0);
    return 0;
}

/* Stand-in for plink.exe and vncviewer.exe in Morvane's benchmark: records when the launcher
 * started it and exits at once. It writes "<its file name>.t" into the current directory:
 *     CREATION MAIN
 *     COMMAND LINE
 * CREATION is the process's creation time (GetProcessTimes, the moment the launcher's
 * CreateProcess made it), MAIN the time its code began to run, both FILETIME ticks (100 ns)
 * of the system clock. Built like the launcher: -Os -static -s -mwindows. */
#define _WIN32_WINNT 0x0602
#include <windows.h>
#include <stdio.h>
#include <string.h>

static unsigned long long ticks(FILETIME t) {
    return ((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    FILETIME now, creation, ended, kernel, user;
    char path[MAX_PATH], name[MAX_PATH + 4];
    const char* base;
    FILE* f;
    (void)instance;
    (void)previous;
    (void)show;
    GetSystemTimePreciseAsFileTime(&now);
    GetProcessTimes(GetCurrentProcess(), &creation, &ended, &kernel, &user);
    GetModuleFileNameA(NULL, path, sizeof path);
    base = strrchr(path, '\\');
    base = base ? base + 1 : path;
    snprintf(name, sizeof name, "%s.t", base);
    f = fopen(name, "w");
    if (!f)
        return 1;
    fprintf(f, "%llu %llu\n%s\n", ticks(creation), ticks(now), command_line);
    fclose(f);
    return 0;
}

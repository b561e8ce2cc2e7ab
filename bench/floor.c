/* The floor of Morvane's benchmark: the least a Win32 program can do to show a window like the
 * launcher's. Same frame style, size and place (320x285 at 320,200), same class style and white
 * background, shown and painted the same way (ShowWindow, UpdateWindow), then the message loop.
 * Built as morvane.exe is: i686-w64-mingw32-gcc -Os -static -s -mwindows.
 *
 *   floor.exe              the plain window (floor of start-up time and working set)
 *   floor.exe controls     the same window with the launcher's thirteen child controls as plain
 *                          system controls (same classes, texts, places; no colours, no
 *                          picture): how much of the start-up the controls themselves cost
 *   floor.exe ok SLEEP_MS  the same window with one button, ID 100 where the launcher has Ok;
 *                          pressing it does the least a launch can do: CreateProcessA of
 *                          .\plink.exe, Sleep(SLEEP_MS), CreateProcessA of .\vncviewer.exe,
 *                          exit (floor of the time from Ok to the viewer's start); it writes
 *                          floor.t: the times (FILETIME ticks) at which the command arrived,
 *                          the first start returned, the wait ended and the second returned */
#define _WIN32_WINNT 0x0602
#include <windows.h>
#include <stdlib.h>

static DWORD sleep_ms;

/* The launcher window's children, as plain controls. */
static const struct {
    const char *cls, *text;
    DWORD style;
    int x, y, cx, cy;
} controls[] = {
    {"STATIC", "", SS_BITMAP, 10, 10, 0, 0},
    {"EDIT", "127.0.0.1", WS_BORDER | ES_CENTER | ES_READONLY, 100, 30, 130, 20},
    {"EDIT", "5901", WS_BORDER | ES_CENTER | ES_READONLY, 250, 30, 50, 20},
    {"EDIT", "User Name", WS_BORDER | ES_CENTER | ES_READONLY, 10, 75, 100, 20},
    {"EDIT", "", WS_BORDER, 120, 75, 180, 20},
    {"EDIT", "Password", WS_BORDER | ES_CENTER | ES_READONLY, 10, 120, 100, 20},
    {"EDIT", "", WS_BORDER | ES_PASSWORD, 120, 120, 180, 20},
    {"BUTTON", "UltraVNC, RealVNC", BS_AUTORADIOBUTTON, 10, 160, 185, 20},
    {"BUTTON", "TightVNC", BS_AUTORADIOBUTTON, 10, 185, 185, 20},
    {"EDIT", "Sleep Time", WS_BORDER | ES_CENTER | ES_READONLY, 200, 160, 100, 20},
    {"EDIT", "3000", WS_BORDER | ES_CENTER, 200, 185, 100, 20},
    {"BUTTON", "Ok", BS_PUSHBUTTON, 10, 210, 90, 30},
    {"BUTTON", "Cancel", BS_PUSHBUTTON, 215, 210, 85, 30},
};

static unsigned long long now_ticks(void) {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return ((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

/* Appends the decimal digits of v and a blank (no C library output in the floor). */
static char* put_number(char* p, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = digits[--n];
    *p++ = ' ';
    return p;
}

static void start(const char* exe, char* line) {
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    if (CreateProcessA(exe, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

static LRESULT CALLBACK floor_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && LOWORD(wp) == 100 && HIWORD(wp) == BN_CLICKED) {
        char tunnel[] = "plink -2 @127.0.0.1 -pw \"\" -L 6000:127.0.0.1:5901";
        char viewer[] = "vncviewer.exe localhost:6000";
        unsigned long long t[4];
        char text[128], *p = text;
        HANDLE f;
        DWORD written;
        int i;
        t[0] = now_ticks();
        start(".\\plink.exe", tunnel);
        t[1] = now_ticks();
        Sleep(sleep_ms);
        t[2] = now_ticks();
        start(".\\vncviewer.exe", viewer);
        t[3] = now_ticks();
        /* when each step happened, for the benchmark's breakdown (FILETIME ticks) */
        for (i = 0; i < 4; ++i)
            p = put_number(p, t[i]);
        *p++ = '\n';
        f = CreateFileA("floor.t", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (f != INVALID_HANDLE_VALUE) {
            WriteFile(f, text, (DWORD)(p - text), &written, NULL);
            CloseHandle(f);
        }
        ExitProcess(0);
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    WNDCLASSA wc;
    HWND w;
    MSG msg;
    (void)previous;
    ZeroMemory(&wc, sizeof wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = floor_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(NULL, (LPCSTR)IDI_APPLICATION);
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = "MorvaneFloor";
    RegisterClassA(&wc);
    w = CreateWindowA("MorvaneFloor", "Floor", WS_CAPTION | WS_SYSMENU, 320, 200, 320, 285, NULL,
                      NULL, instance, NULL);
    if (command_line[0] == 'c') {
        size_t i;
        for (i = 0; i < sizeof controls / sizeof controls[0]; ++i)
            CreateWindowA(controls[i].cls, controls[i].text,
                          WS_CHILD | WS_VISIBLE | controls[i].style, controls[i].x, controls[i].y,
                          controls[i].cx, controls[i].cy, w, (HMENU)(INT_PTR)(1 + i), instance,
                          NULL);
    }
    if (command_line[0] == 'o' && command_line[1] == 'k') {
        sleep_ms = (DWORD)atoi(command_line + 2);
        CreateWindowA("BUTTON", "Ok", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 210, 90, 30, w,
                      (HMENU)100, instance, NULL);
    }
    ShowWindow(w, show);
    UpdateWindow(w);
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

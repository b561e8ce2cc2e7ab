/* Measuring driver of Morvane's benchmark, run under Wine beside the programs it measures.
 *
 *   driver.exe paint RUNS EXE [ARGS]
 *       starts "EXE ARGS" RUNS times from the current directory; for each run prints
 *           run N visible MS idle MS peakws KB
 *       visible: CreateProcess to the first visible top-level window of the process;
 *       idle: CreateProcess to the moment WaitForInputIdle returns, i.e. the program has shown
 *       its window, painted it (UpdateWindow) and waits in its message loop;
 *       peakws: PeakWorkingSetSize (GetProcessMemoryInfo) 300 ms after idle.
 *       Then it closes the window (WM_CLOSE) and waits for the program to end.
 *   driver.exe ok RUNS SLEEP_MS EXE [ARGS]
 *       starts "EXE ARGS" RUNS times from the current directory, which holds the stand-ins
 *       plink.exe and vncviewer.exe (peer.c); puts SLEEP_MS into the sleep field (ID 1200, when
 *       the program has one), presses Ok (ID 100) with a real mouse click (SendInput) and prints
 *           run N plink MS viewer MS overhead MS
 *       plink, viewer: the press to the stand-in's creation; overhead: viewer - SLEEP_MS. The
 *       plink stand-in listens on the tunnel's port until the run is over (it ends on the file
 *       peer.stop, which the driver makes then), so that the launcher finds the tunnel up.
 *   driver.exe costs
 *       the steps that the wait for a live tunnel adds to Ok, as the launcher takes them, once
 *       each in this fresh process:
 *           load MS table MS tables MS tree MS
 *       load: iphlpapi.dll loaded by its full path from the system folder and
 *       GetExtendedTcpTable found; table: the first read of the TCP listeners (owner and
 *       process id); tables: the mean of 20 more reads (one per 20 ms of waiting);
 *       tree: a snapshot of the processes and a walk up the parents of this one, which the
 *       launcher takes for a listener whose owner is named and is not the client itself.
 * Exit status 0, or 1 when a run fails (the reason goes to stderr). */
#define _WIN32_WINNT 0x0602
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static LARGE_INTEGER qpc_freq;

static double now_ms(void) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)qpc_freq.QuadPart;
}

static unsigned long long now_ticks(void) {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return ((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

struct find {
    DWORD pid;
    HWND found;
};

static BOOL CALLBACK find_visible(HWND w, LPARAM lp) {
    struct find* f = (struct find*)lp;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == f->pid && IsWindowVisible(w)) {
        f->found = w;
        return FALSE;
    }
    return TRUE;
}

static HWND window_of(DWORD pid) {
    struct find f = {pid, NULL};
    EnumWindows(find_visible, (LPARAM)&f);
    return f.found;
}

struct watch {
    DWORD pid;
    volatile LONG stop;
    double t_visible;
};

/* Polls for the first visible window of the process while the main thread waits for idle. */
static DWORD WINAPI watch_window(LPVOID p) {
    struct watch* w = (struct watch*)p;
    while (!w->stop) {
        if (window_of(w->pid)) {
            w->t_visible = now_ms();
            return 0;
        }
        Sleep(1);
    }
    return 0;
}

static int start(const char* command_line, PROCESS_INFORMATION* pi) {
    STARTUPINFOA si;
    char line[1024];
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    snprintf(line, sizeof line, "%s", command_line);
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, pi)) {
        fprintf(stderr, "driver: cannot start %s (error %lu)\n", command_line, GetLastError());
        return 0;
    }
    return 1;
}

static void end(PROCESS_INFORMATION* pi) {
    HWND w = window_of(pi->dwProcessId);
    if (w)
        PostMessageA(w, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(pi->hProcess, 10000) != WAIT_OBJECT_0) {
        fprintf(stderr, "driver: the program did not end after WM_CLOSE; terminating it\n");
        TerminateProcess(pi->hProcess, 1);
        WaitForSingleObject(pi->hProcess, 5000);
    }
    CloseHandle(pi->hThread);
    CloseHandle(pi->hProcess);
}

static int paint(int runs, const char* command_line) {
    int i;
    for (i = 1; i <= runs; ++i) {
        PROCESS_INFORMATION pi;
        struct watch w = {0, 0, 0.0};
        HANDLE thread;
        PROCESS_MEMORY_COUNTERS pmc;
        double t0, t_idle;
        DWORD idle;
        t0 = now_ms();
        if (!start(command_line, &pi))
            return 1;
        w.pid = pi.dwProcessId;
        thread = CreateThread(NULL, 0, watch_window, &w, 0, NULL);
        idle = WaitForInputIdle(pi.hProcess, 20000);
        t_idle = now_ms();
        WaitForSingleObject(thread, 5000);
        InterlockedExchange(&w.stop, 1);
        WaitForSingleObject(thread, 1000);
        CloseHandle(thread);
        if (idle != 0 || w.t_visible == 0.0) {
            fprintf(stderr, "driver: run %d: no idle window (WaitForInputIdle %lu)\n", i, idle);
            end(&pi);
            return 1;
        }
        Sleep(300);
        ZeroMemory(&pmc, sizeof pmc);
        pmc.cb = sizeof pmc;
        GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc);
        printf("run %d visible %.2f idle %.2f peakws %lu\n", i, w.t_visible - t0, t_idle - t0,
               (unsigned long)(pmc.PeakWorkingSetSize / 1024));
        fflush(stdout);
        end(&pi);
    }
    return 0;
}

static int read_creation(const char* file, unsigned long long* creation) {
    FILE* f = fopen(file, "r");
    int ok;
    if (!f)
        return 0;
    ok = fscanf(f, "%llu", creation) == 1;
    fclose(f);
    return ok;
}

/* The floor program's own record of its steps (floor.t), relative to the press. */
static void print_steps(unsigned long long t_press) {
    unsigned long long t[4];
    FILE* f = fopen("floor.t", "r");
    if (!f)
        return;
    if (fscanf(f, "%llu %llu %llu %llu", &t[0], &t[1], &t[2], &t[3]) == 4)
        printf(" command %.2f first_returned %.2f wait_ended %.2f second_returned %.2f",
               (t[0] - t_press) / 1e4, (t[1] - t_press) / 1e4, (t[2] - t_press) / 1e4,
               (t[3] - t_press) / 1e4);
    fclose(f);
}

/* Ends the tunnel stand-in's listening (peer.c): it looks for peer.stop every 5 ms. */
static void stop_peers(void) {
    FILE* f = fopen("peer.stop", "w");
    if (f)
        fclose(f);
    Sleep(50);
}

static void click_at(HWND button, unsigned long long* t_press) {
    RECT r;
    INPUT in[2];
    int sx = GetSystemMetrics(SM_CXSCREEN), sy = GetSystemMetrics(SM_CYSCREEN);
    GetWindowRect(button, &r);
    ZeroMemory(in, sizeof in);
    in[0].type = INPUT_MOUSE;
    in[0].mi.dx = ((r.left + r.right) / 2 * 65535 + sx / 2) / (sx - 1);
    in[0].mi.dy = ((r.top + r.bottom) / 2 * 65535 + sy / 2) / (sy - 1);
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, in, sizeof in[0]);
    Sleep(100);
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[0].mi.dx = in[0].mi.dy = 0;
    in[1] = in[0];
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    *t_press = now_ticks();
    SendInput(2, in, sizeof in[0]);
}

static int ok_runs(int runs, int sleep_ms, const char* line) {
    int i;
    char sleep_text[16];
    snprintf(sleep_text, sizeof sleep_text, "%d", sleep_ms);
    for (i = 1; i <= runs; ++i) {
        PROCESS_INFORMATION pi;
        HWND w, ok;
        unsigned long long t_press, plink_t, viewer_t;
        DeleteFileA("plink.exe.t");
        DeleteFileA("vncviewer.exe.t");
        DeleteFileA("floor.t");
        DeleteFileA("peer.stop");
        if (!start(line, &pi))
            return 1;
        if (WaitForInputIdle(pi.hProcess, 20000) != 0 || !(w = window_of(pi.dwProcessId)) ||
            !(ok = GetDlgItem(w, 100))) {
            fprintf(stderr, "driver: run %d: no launcher window with an Ok button\n", i);
            end(&pi);
            return 1;
        }
        if (GetDlgItem(w, 1200))
            SendMessageA(GetDlgItem(w, 1200), WM_SETTEXT, 0, (LPARAM)sleep_text);
        Sleep(200);
        click_at(ok, &t_press);
        if (WaitForSingleObject(pi.hProcess, (DWORD)sleep_ms + 20000) != WAIT_OBJECT_0) {
            fprintf(stderr, "driver: run %d: the launcher did not end after Ok\n", i);
            end(&pi);
            return 1;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        Sleep(300); /* the stand-ins write their record as they start */
        stop_peers();
        if (!read_creation("plink.exe.t", &plink_t) ||
            !read_creation("vncviewer.exe.t", &viewer_t)) {
            fprintf(stderr, "driver: run %d: a stand-in left no record\n", i);
            return 1;
        }
        printf("run %d plink %.2f viewer %.2f overhead %.2f", i, (plink_t - t_press) / 1e4,
               (viewer_t - t_press) / 1e4, (viewer_t - t_press) / 1e4 - sleep_ms);
        print_steps(t_press);
        printf("\n");
        fflush(stdout);
    }
    return 0;
}

typedef DWORD(WINAPI* read_tcp_table)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

static DWORD table_rows[4096];

static int costs(void) {
    char path[MAX_PATH];
    HMODULE library;
    read_tcp_table read;
    HANDLE snapshot;
    PROCESSENTRY32 entry;
    DWORD size, id = GetCurrentProcessId();
    double t0, t_load, t_table, t_tables, t_tree;
    int i, generation;
    t0 = now_ms();
    GetSystemDirectoryA(path, MAX_PATH);
    strcat(path, "\\iphlpapi.dll");
    library = LoadLibraryA(path);
    read = library ? (read_tcp_table)(void*)GetProcAddress(library, "GetExtendedTcpTable") : NULL;
    t_load = now_ms();
    if (!read) {
        fprintf(stderr, "driver: no GetExtendedTcpTable in %s\n", path);
        return 1;
    }
    size = sizeof table_rows;
    if (read(table_rows, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) {
        fprintf(stderr, "driver: the table of listeners cannot be read\n");
        return 1;
    }
    t_table = now_ms();
    for (i = 0; i < 20; ++i) {
        size = sizeof table_rows;
        read(table_rows, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    t_tables = now_ms();
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    for (generation = 0; generation < 8 && id != 0 && snapshot != INVALID_HANDLE_VALUE;
         ++generation) {
        DWORD parent = 0;
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more;
             more = Process32Next(snapshot, &entry)) {
            if (entry.th32ProcessID == id) {
                parent = entry.th32ParentProcessID;
                break;
            }
        }
        id = parent;
    }
    if (snapshot != INVALID_HANDLE_VALUE)
        CloseHandle(snapshot);
    t_tree = now_ms();
    printf("run 1 load %.3f table %.3f tables %.3f tree %.3f\n", t_load - t0, t_table - t_load,
           (t_tables - t_table) / 20, t_tree - t_tables);
    return 0;
}

/* "EXE" ARG ARG ...: the program quoted, the arguments as they are */
static const char* join(char** words, int count, char* line, size_t size) {
    int i, n = snprintf(line, size, "\"%s\"", words[0]);
    for (i = 1; i < count && n < (int)size; ++i)
        n += snprintf(line + n, size - n, " %s", words[i]);
    return line;
}

int main(int argc, char** argv) {
    char line[1024];
    QueryPerformanceFrequency(&qpc_freq);
    if (argc >= 4 && strcmp(argv[1], "paint") == 0)
        return paint(atoi(argv[2]), join(argv + 3, argc - 3, line, sizeof line));
    if (argc >= 5 && strcmp(argv[1], "ok") == 0)
        return ok_runs(atoi(argv[2]), atoi(argv[3]), join(argv + 4, argc - 4, line, sizeof line));
    if (argc == 2 && strcmp(argv[1], "costs") == 0)
        return costs();
    fprintf(stderr, "usage: driver.exe paint RUNS EXE [ARGS] | ok RUNS SLEEP_MS EXE [ARGS] | costs\n");
    return 2;
}

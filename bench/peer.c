/* Stand-in for plink.exe and vncviewer.exe in Morvane's benchmark: records when the launcher
 * started it. It writes "<its file name>.t" into the current directory:
 *     CREATION MAIN
 *     COMMAND LINE
 * CREATION is the process's creation time (GetProcessTimes, the moment the launcher's
 * CreateProcess made it), MAIN the time its code began to run, both FILETIME ticks (100 ns)
 * of the system clock. Started with "-L PORT:HOST:HOSTPORT" (the tunnel's words) it then
 * listens on 127.0.0.1:PORT at once, as a tunnel that is up, until the driver creates
 * "peer.stop" in the current directory (20 s at most): the launcher starts the viewer once
 * the tunnel listens. Otherwise it exits at once. Built like the launcher: -Os -static -s
 * -mwindows, and ws2_32. */
#define _WIN32_WINNT 0x0602
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long long ticks(FILETIME t) {
    return ((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

/* The local port of the " -L PORT:" word, or 0. */
static int forward_port(const char* command_line) {
    const char* at = strstr(command_line, " -L ");
    return at ? atoi(at + 4) : 0;
}

/* Listens on 127.0.0.1:port until peer.stop appears or 20 s have passed. */
static void tunnel(int port) {
    WSADATA data;
    SOCKET s;
    struct sockaddr_in address;
    DWORD start = GetTickCount();
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ZeroMemory(&address, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || bind(s, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(s, SOMAXCONN) != 0)
        return;
    while (GetFileAttributesA("peer.stop") == INVALID_FILE_ATTRIBUTES &&
           GetTickCount() - start < 20000)
        Sleep(5);
    closesocket(s);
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
    if (forward_port(command_line) > 0)
        tunnel(forward_port(command_line));
    return 0;
}

// The tunnel of a stand-in for the tunnel client. Started with "-L PORT:HOST:HOSTPORT", as the
// launcher starts the client, it listens on 127.0.0.1:PORT, as the client's local forward does
// once the login is done: that is what the launcher waits for before it starts the viewer.
// It binds the port at its start already (a bound socket that does not listen is not in the
// system's table of listeners), so that no other program can listen there before it does:
// programs that press Ok in the same second draw the same port, on this machine those of other
// test runs too, and the launcher under Wine cannot tell whose a listener is.
//   MORVANE_STANDIN_LISTEN_MS   milliseconds from the stand-in's start to the listen (0 when
//                               unset), or "never"
//   MORVANE_STANDIN_END_STATUS  N: at that moment the stand-in ends with exit status N instead
//                               of listening (a client whose login failed)
//   MORVANE_STANDIN_LISTEN_LOG  a log that gets a line then (append_to_log.h), fields
//                               separated by tabs:
//     pid=N  port=N  listen=FILETIME    the time just before listen(), so that anything that
//                                       saw the listener saw it after that time
//     pid=N  port=N  listen=error N     listen() failed (N: WSAGetLastError)
//     pid=N  port=N  ended=N  time=FILETIME
//   and, first, when the port was bound already at the start (another program had it: what a
//   test then measures is not this tunnel's alone)
//     pid=N  port=N  bind=error N
//   after which the bind is tried again every 10 ms, until the port is free or the lifetime is
//   over.
// Link ws2_32.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "append_to_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace standin {

inline unsigned long long FileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The local port of the "-L PORT:HOST:HOSTPORT" word, or 0 when there is none.
inline int ForwardPort(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-L") == 0)
            return atoi(argv[i + 1]);
    }
    return 0;
}

inline bool Variable(const char* name, char* value, DWORD size) {
    const DWORD length = GetEnvironmentVariableA(name, value, size);
    return length > 0 && length < size;
}

inline void LogTunnel(const char* text) {
    char path[MAX_PATH * 4];
    if (Variable("MORVANE_STANDIN_LISTEN_LOG", path, sizeof path))
        AppendToLog(path, text, static_cast<DWORD>(strlen(text)));
}

class Tunnel {
public:
    // startTick: GetTickCount() at the stand-in's start, from which the delay and the
    // lifetime count. Binds the port at once.
    Tunnel(int argc, char** argv, DWORD startTick, DWORD lifetimeMs)
        : m_port(ForwardPort(argc, argv)), m_startTick(startTick), m_lifetimeMs(lifetimeMs) {
        if (m_port <= 0)
            return;
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        const int error = Bind();
        if (error != 0) {
            char line[160];
            snprintf(line, sizeof line, "pid=%lu\tport=%d\tbind=error %d\n", GetCurrentProcessId(),
                     m_port, error);
            LogTunnel(line);
        }
    }
    ~Tunnel() {
        if (m_socket != INVALID_SOCKET)
            closesocket(m_socket);
    }
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Binds the port if that is still to be done, waits out the delay, then listens or ends
    // the process; returns at once for a start without a forward.
    void Open() {
        if (m_port <= 0)
            return;
        while (!m_bound) {
            if (GetTickCount() - m_startTick >= m_lifetimeMs)
                return;
            Sleep(10);
            Bind();
        }
        char text[32];
        DWORD delay = 0;
        if (Variable("MORVANE_STANDIN_LISTEN_MS", text, sizeof text)) {
            if (strcmp(text, "never") == 0)
                return;
            delay = static_cast<DWORD>(strtoul(text, nullptr, 10));
        }
        const DWORD passed = GetTickCount() - m_startTick;
        if (passed < delay)
            Sleep(delay - passed);
        char line[160];
        if (Variable("MORVANE_STANDIN_END_STATUS", text, sizeof text)) {
            const unsigned long status = strtoul(text, nullptr, 10);
            snprintf(line, sizeof line, "pid=%lu\tport=%d\tended=%lu\ttime=%llu\n",
                     GetCurrentProcessId(), m_port, status, FileTimeNow());
            LogTunnel(line);
            ExitProcess(static_cast<UINT>(status));
        }
        const unsigned long long before = FileTimeNow();
        if (listen(m_socket, SOMAXCONN) == 0)
            snprintf(line, sizeof line, "pid=%lu\tport=%d\tlisten=%llu\n", GetCurrentProcessId(),
                     m_port, before);
        else
            snprintf(line, sizeof line, "pid=%lu\tport=%d\tlisten=error %d\n",
                     GetCurrentProcessId(), m_port, WSAGetLastError());
        LogTunnel(line);
    }

private:
    // 0 once the port is bound, else the error.
    int Bind() {
        if (m_socket == INVALID_SOCKET)
            m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_socket == INVALID_SOCKET)
            return WSAGetLastError();
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return WSAGetLastError();
        m_bound = true;
        return 0;
    }

    int m_port;
    DWORD m_startTick;
    DWORD m_lifetimeMs;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_bound = false;
};

} // namespace standin

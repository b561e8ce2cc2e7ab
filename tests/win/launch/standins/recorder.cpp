// A stand-in for a program the launcher starts (the tunnel client or the
// viewer). It appends one record of how it was started to a log and then
// stays alive, so that a test can see that it outlives the launcher, until it
// is ended by its process id or its lifetime runs out.
//
// Log: the file named by MORVANE_STANDIN_LOG, or "<own exe name>.log" in the
// current directory. One line per start, fields separated by tabs, each value
// escaped (\\ \t \r \n):
//   pid=N  ppid=N  time=FILETIME  created=FILETIME  module=PATH  cwd=DIR  argc=N  argv0=..
//   argv1=..  cmdline=LINE
// (time: when it wrote down its start; created: when the system made the process.)
// argvN are the words as this program's C run-time split the command line.
// Lifetime: MORVANE_STANDIN_LIFETIME_MS milliseconds, 60000 when unset.
//
// Started with `-pwfile NAME` (the built copies with a version resource of PuTTY's plink are
// started so), it reads NAME as plink does, before it writes its record, and adds the fields
//   pipe=OPENED or pipe=error N  pipedata=WHAT IT READ  pipedacl=SDDL of the pipe's DACL
//   second=... (a second open of NAME after the first read: opened or error N)
//   secondtime=FILETIME of the moment that second open returned
// MORVANE_STANDIN_PIPE changes what it does: "never" leaves the pipe alone; "intruder-first"
// first starts a copy of itself as "intruder NAME", which opens and reads the pipe (and writes
// a record with those fields) before this one does. A copy started as "intruder NAME" does
// just that and ends.
//
// Started with "-L PORT:HOST:HOSTPORT" it binds 127.0.0.1:PORT at its start and listens there
// after writing its record, as the tunnel client's forward does (tunnel_listen.h has the
// controls). With MORVANE_STANDIN_CONNECT
// set, a start whose last word is "localhost:N" (the viewer's) connects to 127.0.0.1:N before it
// writes its record, as a viewer does, and adds the field
//   connect=ok or connect=error N (WSAGetLastError)
#include "tunnel_listen.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include "append_to_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

class Record {
public:
    void Raw(const char* text) {
        for (; *text != '\0'; ++text)
            Char(*text);
    }
    void Escaped(const char* text) {
        for (; *text != '\0'; ++text) {
            switch (*text) {
            case '\\':
                Raw("\\\\");
                break;
            case '\t':
                Raw("\\t");
                break;
            case '\r':
                Raw("\\r");
                break;
            case '\n':
                Raw("\\n");
                break;
            default:
                Char(*text);
            }
        }
    }
    void Field(const char* name, const char* value) {
        if (m_length > 0)
            Char('\t');
        Raw(name);
        Char('=');
        Escaped(value);
    }
    void Number(const char* name, unsigned long long value) {
        char text[32];
        snprintf(text, sizeof text, "%llu", value);
        Field(name, text);
    }
    const char* Text() const { return m_text; }
    DWORD Length() const { return m_length; }

private:
    void Char(char c) {
        if (m_length + 2 < sizeof m_text)
            m_text[m_length++] = c;
        m_text[m_length] = '\0';
    }
    char m_text[65536] = {};
    DWORD m_length = 0;
};

Record g_record;

void LogPath(char* path, DWORD size) {
    DWORD length = GetEnvironmentVariableA("MORVANE_STANDIN_LOG", path, size);
    if (length > 0 && length < size)
        return;
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, sizeof module);
    const char* name = module;
    for (const char* p = module; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            name = p + 1;
    }
    snprintf(path, size, "%s.log", name);
}

// The process that started this one: the launcher itself, or a command
// interpreter that ran a batch file.
DWORD ParentProcessId() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    DWORD parent = 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

// When the system made this process (FILETIME): the moment its start was asked for, before
// any of its own start-up ran.
unsigned long long CreationTime() {
    FILETIME creation, end, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &end, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) |
           creation.dwLowDateTime;
}

DWORD Lifetime() {
    char text[32];
    DWORD length = GetEnvironmentVariableA("MORVANE_STANDIN_LIFETIME_MS", text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return 60000;
    return static_cast<DWORD>(strtoul(text, nullptr, 10));
}

// A test that needs records written at the same moment names an event that the stand-ins
// wait for before they write (MORVANE_STANDIN_GATE). Each tells that it has come to the gate,
// and that it has written its record, by releasing the semaphores named after the gate with
// ".arrived" and ".written", where the test made them.
const char* GateName() {
    static char name[128];
    const DWORD length = GetEnvironmentVariableA("MORVANE_STANDIN_GATE", name, sizeof name);
    return length > 0 && length + 16 < sizeof name ? name : nullptr;
}

void TellAtGate(const char* what) {
    char name[160];
    snprintf(name, sizeof name, "%s.%s", GateName(), what);
    HANDLE semaphore = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name);
    if (semaphore != nullptr) {
        ReleaseSemaphore(semaphore, 1, nullptr);
        CloseHandle(semaphore);
    }
}

void WaitForGate() {
    if (GateName() == nullptr)
        return;
    HANDLE gate = OpenEventA(SYNCHRONIZE, FALSE, GateName());
    TellAtGate("arrived");
    if (gate != nullptr) {
        WaitForSingleObject(gate, 10000);
        CloseHandle(gate);
    }
}

void RecordNow(const char* field) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    g_record.Number(field, (static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                               now.dwLowDateTime);
}

// Opens the pipe as a reader, reads all of it (until it is closed, 10 s at most) and records
// what happened under the field names given; timeField, when given, gets the moment the open
// returned.
void ReadPipe(const char* name, const char* openField, const char* dataField, const char* daclField,
              const char* timeField = nullptr) {
    HANDLE pipe =
        CreateFileA(name, GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    if (timeField != nullptr)
        RecordNow(timeField);
    if (pipe == INVALID_HANDLE_VALUE) {
        char text[32];
        snprintf(text, sizeof text, "error %lu", error);
        g_record.Field(openField, text);
        return;
    }
    g_record.Field(openField, "opened");
    if (daclField != nullptr) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        char* sddl = nullptr;
        if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
            ConvertSecurityDescriptorToStringSecurityDescriptorA(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
            g_record.Field(daclField, sddl);
            LocalFree(sddl);
        } else {
            g_record.Field(daclField, "unknown");
        }
        if (descriptor != nullptr)
            LocalFree(descriptor);
    }
    char data[1024];
    DWORD total = 0;
    const DWORD start = GetTickCount();
    while (total + 1 < sizeof data && GetTickCount() - start < 10000) {
        DWORD got = 0;
        if (!ReadFile(pipe, data + total, sizeof data - 1 - total, &got, nullptr))
            break;
        total += got;
    }
    data[total] = '\0';
    g_record.Field(dataField, data);
    CloseHandle(pipe);
}

const char* PipeMode() {
    static char mode[32];
    const DWORD length = GetEnvironmentVariableA("MORVANE_STANDIN_PIPE", mode, sizeof mode);
    return length > 0 && length < sizeof mode ? mode : "read";
}

// A copy of this program as "intruder NAME", which reads the pipe first; waits for its end.
void RunIntruder(const char* name) {
    char module[MAX_PATH * 4];
    GetModuleFileNameA(nullptr, module, sizeof module);
    char line[MAX_PATH * 8];
    snprintf(line, sizeof line, "intruder %s", name);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(module, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        g_record.Field("intruder", "not started");
        return;
    }
    WaitForSingleObject(process.hProcess, 15000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    g_record.Field("intruder", "ended");
}

void HandlePasswordFile(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[0], "intruder") == 0) {
        ReadPipe(argv[1], "pipe", "pipedata", nullptr);
        return;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-pwfile") != 0)
            continue;
        const char* mode = PipeMode();
        if (strcmp(mode, "never") == 0)
            return;
        if (strcmp(mode, "intruder-first") == 0)
            RunIntruder(argv[i + 1]);
        ReadPipe(argv[i + 1], "pipe", "pipedata", "pipedacl");
        ReadPipe(argv[i + 1], "second", "seconddata", nullptr, "secondtime");
        return;
    }
}

// The viewer's connection to the port it was given, kept open until the stand-in ends.
void ConnectAsViewer(int argc, char** argv) {
    char text[8];
    const char* target = argc > 1 ? argv[argc - 1] : "";
    const char* prefix = "localhost:";
    if (!standin::Variable("MORVANE_STANDIN_CONNECT", text, sizeof text) ||
        strncmp(target, prefix, strlen(prefix)) != 0)
        return;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(atoi(target + strlen(prefix))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection != INVALID_SOCKET &&
        connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        g_record.Field("connect", "ok");
        return;
    }
    char error[32];
    snprintf(error, sizeof error, "error %d", WSAGetLastError());
    g_record.Field("connect", error);
}

} // namespace

int main(int argc, char** argv) {
    const DWORD startTick = GetTickCount();
    const DWORD lifetime = Lifetime();
    standin::Tunnel tunnel(argc, argv, startTick, lifetime);
    g_record.Number("pid", GetCurrentProcessId());
    g_record.Number("ppid", ParentProcessId());
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    g_record.Number("time", (static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
    g_record.Number("created", CreationTime());
    char module[MAX_PATH * 4];
    GetModuleFileNameA(nullptr, module, sizeof module);
    g_record.Field("module", module);
    char directory[MAX_PATH * 4];
    GetCurrentDirectoryA(sizeof directory, directory);
    g_record.Field("cwd", directory);
    g_record.Number("argc", static_cast<unsigned long long>(argc));
    for (int i = 0; i < argc; ++i) {
        char name[16];
        snprintf(name, sizeof name, "argv%d", i);
        g_record.Field(name, argv[i]);
    }
    g_record.Field("cmdline", GetCommandLineA());
    HandlePasswordFile(argc, argv);
    ConnectAsViewer(argc, argv);
    g_record.Raw("\n");

    char path[MAX_PATH * 4];
    LogPath(path, sizeof path);
    WaitForGate();
    // One write per record, one writer at a time: records of programs that
    // start at the same time do not mix.
    AppendToLog(path, g_record.Text(), g_record.Length());
    if (GateName() != nullptr)
        TellAtGate("written");
    if (argc == 2 && strcmp(argv[0], "intruder") == 0)
        return 0;
    tunnel.Open();
    const DWORD lived = GetTickCount() - startTick;
    Sleep(lived < lifetime ? lifetime - lived : 0);
    return 0;
}

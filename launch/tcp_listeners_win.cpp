#include "tcp_listeners_win.h"

#include "../app/bounded_text.h"

#include <winsock2.h>

#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>

#include <stdlib.h>

namespace {

typedef DWORD(WINAPI* ReadTcpTable)(PVOID table, PDWORD size, BOOL order, ULONG family,
                                    TCP_TABLE_CLASS kind, ULONG reserved);

// iphlpapi.dll from the system folder by its full path, never one that lies
// beside the exe or in the current directory; loaded at the first need only.
ReadTcpTable TableReader() {
    static ReadTcpTable reader = nullptr;
    static bool tried = false;
    if (tried)
        return reader;
    tried = true;
    char path[MAX_PATH];
    const UINT length = ::GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    BoundedText text(path + length, MAX_PATH - length);
    text.Append("\\iphlpapi.dll");
    HMODULE library = text.Truncated() ? nullptr : ::LoadLibraryExA(path, nullptr, 0);
    if (library != nullptr)
        reader = reinterpret_cast<ReadTcpTable>(
            reinterpret_cast<void*>(::GetProcAddress(library, "GetExtendedTcpTable")));
    return reader;
}

} // namespace

int32_t ReadPortListeners(int32_t port, uint32_t* owners, int32_t size) {
    const ReadTcpTable read = TableReader();
    if (read == nullptr)
        return -1;
    // The first call asks for the size; the table may grow before the next, so
    // a few tries, each with room to spare.
    DWORD bytes = 0;
    void* table = nullptr;
    DWORD result = read(nullptr, &bytes, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    for (int tries = 0; result == ERROR_INSUFFICIENT_BUFFER && tries < 3; ++tries) {
        free(table);
        bytes += 1024;
        table = malloc(bytes);
        result = table != nullptr
                     ? read(table, &bytes, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0)
                     : ERROR_NOT_ENOUGH_MEMORY;
    }
    int32_t count = -1;
    if (result == NO_ERROR) {
        count = 0;
        const MIB_TCPTABLE_OWNER_PID* rows = static_cast<const MIB_TCPTABLE_OWNER_PID*>(table);
        // The port and the address in network byte order: 127.0.0.1 reads 0x0100007F.
        const DWORD wantedPort = ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if ((row.dwLocalPort & 0xFFFF) != wantedPort ||
                (row.dwLocalAddr != 0x0100007F && row.dwLocalAddr != 0))
                continue;
            if (count < size)
                owners[count] = row.dwOwningPid;
            ++count;
        }
    }
    free(table);
    return count;
}

bool IsProcessOrDescendant(uint32_t processId, uint32_t ancestorId) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return processId == ancestorId;
    // A few generations are enough for a wrapper's client; the bound also ends
    // a loop of parents that reused ids.
    for (int generation = 0; generation < 8 && processId != 0; ++generation) {
        if (processId == ancestorId) {
            ::CloseHandle(snapshot);
            return true;
        }
        PROCESSENTRY32 entry;
        entry.dwSize = sizeof entry;
        uint32_t parent = 0;
        for (BOOL more = ::Process32First(snapshot, &entry); more;
             more = ::Process32Next(snapshot, &entry)) {
            if (entry.th32ProcessID == processId) {
                parent = entry.th32ParentProcessID;
                break;
            }
        }
        processId = parent;
    }
    ::CloseHandle(snapshot);
    return false;
}

#include "tcp_listeners_win.h"

#include "../app/system_library_win.h"
#include "listener_addresses.h"
#include "tunnel_steps.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <stdlib.h>

namespace {

typedef DWORD(WINAPI* ReadTcpTable)(PVOID table, PDWORD size, BOOL order, ULONG family,
                                    TCP_TABLE_CLASS kind, ULONG reserved);

// iphlpapi.dll from the system folder, loaded at the first need only.
ReadTcpTable TableReader() {
    static ReadTcpTable reader = nullptr;
    static bool tried = false;
    if (tried)
        return reader;
    tried = true;
    HMODULE library = LoadSystemLibrary("iphlpapi.dll");
    if (library != nullptr)
        reader = reinterpret_cast<ReadTcpTable>(
            reinterpret_cast<void*>(::GetProcAddress(library, "GetExtendedTcpTable")));
    return reader;
}

// The table of one family, in memory of malloc's that the caller frees; null
// when it cannot be read.
void* ReadTable(ReadTcpTable read, ULONG family, DWORD* result) {
    // The first call asks for the size; the table may grow before the next, so
    // a few tries, each with room to spare.
    DWORD bytes = 0;
    void* table = nullptr;
    *result = read(nullptr, &bytes, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    for (int tries = 0; *result == ERROR_INSUFFICIENT_BUFFER && tries < 3; ++tries) {
        free(table);
        bytes += 1024;
        table = malloc(bytes);
        *result = table != nullptr
                      ? read(table, &bytes, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0)
                      : ERROR_NOT_ENOUGH_MEMORY;
    }
    if (*result == NO_ERROR)
        return table;
    free(table);
    return nullptr;
}

void Count(uint32_t owner, uint32_t* owners, int32_t size, int32_t* count) {
    if (*count < size)
        owners[*count] = owner;
    ++*count;
}

} // namespace

int32_t ReadPortListeners(int32_t port, uint32_t* owners, int32_t size) {
    const ReadTcpTable read = TableReader();
    if (read == nullptr)
        return kListenersUnseen;
    const DWORD wantedPort = TablePort(port);
    int32_t count = 0;
    DWORD result = NO_ERROR;
    void* table = ReadTable(read, AF_INET, &result);
    if (table == nullptr)
        return kListenersUnreadable;
    const MIB_TCPTABLE_OWNER_PID* rows = static_cast<const MIB_TCPTABLE_OWNER_PID*>(table);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if ((row.dwLocalPort & 0xFFFF) == wantedPort && TakesLoopbackV4(row.dwLocalAddr))
            Count(row.dwOwningPid, owners, size, &count);
    }
    free(table);

    table = ReadTable(read, AF_INET6, &result);
    if (table == nullptr) {
        // A system without IPv6 has no IPv6 listeners to show.
        return result == ERROR_NOT_SUPPORTED ? count : kListenersUnreadable;
    }
    const MIB_TCP6TABLE_OWNER_PID* rows6 = static_cast<const MIB_TCP6TABLE_OWNER_PID*>(table);
    for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows6->table[i];
        if ((row.dwLocalPort & 0xFFFF) == wantedPort && TakesLoopbackV6(row.ucLocalAddr))
            Count(row.dwOwningPid, owners, size, &count);
    }
    free(table);
    return count;
}

#include "process_tree_win.h"

#include <windows.h>

#include <tlhelp32.h>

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

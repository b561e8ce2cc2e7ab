// Appends one record to a log that several stand-ins share. Wine does not open a file for
// appending as an appending file: it writes at the end it last saw, so two stand-ins that
// start together would write over each other's record. A mutex named after the log keeps
// their writes apart.
#pragma once

#include <windows.h>

#include <stdio.h>

inline void AppendToLog(const char* path, const char* text, DWORD length) {
    char fullPath[MAX_PATH * 4];
    const DWORD fullLength = GetFullPathNameA(path, sizeof fullPath, fullPath, nullptr);
    const char* name = fullLength > 0 && fullLength < sizeof fullPath ? fullPath : path;
    // Mutex names may not hold a backslash, and file names ignore case: hash the upper-cased
    // full path.
    unsigned long hash = 2166136261u;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
        hash = ((hash ^ static_cast<unsigned char>(c)) * 16777619u) & 0xFFFFFFFFu;
    }
    char mutexName[64];
    snprintf(mutexName, sizeof mutexName, "morvane-standin-log-%08lx", hash);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName);
    if (mutex != nullptr)
        WaitForSingleObject(mutex, 10000);

    HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(log, text, length, &written, nullptr);
        CloseHandle(log);
    }

    if (mutex != nullptr) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
}

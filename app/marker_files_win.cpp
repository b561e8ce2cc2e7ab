#include "marker_files_win.h"

#include <windows.h>

void* Win32MarkerFiles::Open(const char* name, MarkerOpen how) {
    HANDLE file = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                how == MarkerOpen::CreateAlways ? CREATE_ALWAYS : OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void Win32MarkerFiles::Close(void* handle) {
    ::CloseHandle(handle);
}

void Win32MarkerFiles::Delete(const char* name) {
    ::DeleteFileA(name);
}

#include "system_library_win.h"

#include "bounded_text.h"

namespace {

// The flags of KB2533623, in every Windows from 8 on and in Wine; older
// headers may lack them.
const DWORD kSearchSystem32 = 0x00000800;    // LOAD_LIBRARY_SEARCH_SYSTEM32
const DWORD kAlteredSearchPath = 0x00000008; // LOAD_WITH_ALTERED_SEARCH_PATH

typedef BOOL(WINAPI* SetDefaultDirectories)(DWORD flags);

} // namespace

void KeepLibraryLoadsInSystemFolder() {
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    SetDefaultDirectories setDefault =
        kernel != nullptr ? reinterpret_cast<SetDefaultDirectories>(reinterpret_cast<void*>(
                                ::GetProcAddress(kernel, "SetDefaultDllDirectories")))
                          : nullptr;
    if (setDefault != nullptr)
        setDefault(kSearchSystem32);
}

HMODULE LoadSystemLibrary(const char* name) {
    char path[MAX_PATH];
    const UINT length = ::GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    BoundedText text(path + length, MAX_PATH - length);
    text.AppendChar('\\').Append(name);
    if (text.Truncated())
        return nullptr;
    HMODULE library = ::LoadLibraryExA(path, nullptr, kSearchSystem32);
    // A system without the flag refuses it as a parameter: there the DLL's own
    // folder, the system folder, is searched first for what it imports.
    if (library == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER)
        library = ::LoadLibraryExA(path, nullptr, kAlteredSearchPath);
    return library;
}

#pragma once
#include <windows.h>

// DLLs that the launcher loads itself come from the system folder only, and so
// do the DLLs that those import: never a file beside the exe or in the current
// directory, where someone else may have put one.

// At start-up: every later load searches the system folder alone, where the
// system knows how (SetDefaultDllDirectories); elsewhere nothing changes.
void KeepLibraryLoadsInSystemFolder();

// The system folder's DLL of that name, its own imports also from there; null
// when it cannot be loaded.
HMODULE LoadSystemLibrary(const char* name);

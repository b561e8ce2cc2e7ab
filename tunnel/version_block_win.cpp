#include "version_block_win.h"

#include <windows.h>

#include <string.h>

size_t ReadVersionBlock(const char* path, uint8_t* block, size_t size) {
    // As data: no code of the candidate runs, and it need not be a program at all.
    HMODULE image = ::LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (image == nullptr)
        return 0;
    size_t length = 0;
    HRSRC resource = ::FindResourceA(image, MAKEINTRESOURCEA(VS_VERSION_INFO), RT_VERSION);
    HGLOBAL loaded = resource != nullptr ? ::LoadResource(image, resource) : nullptr;
    const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (data != nullptr) {
        length = ::SizeofResource(image, resource);
        if (length > size)
            length = size;
        memcpy(block, data, length);
    }
    ::FreeLibrary(image);
    return length;
}

#pragma once
#include <stddef.h>
#include <stdint.h>

// The version block (VS_VERSIONINFO) of the program at path, read as data
// without running it, into block; its size, or 0 when it has none.
size_t ReadVersionBlock(const char* path, uint8_t* block, size_t size);

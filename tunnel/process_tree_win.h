#pragma once
#include <stdint.h>

// Whether processId is ancestorId or one of its descendants, by the parents
// that the system's process list gives.
bool IsProcessOrDescendant(uint32_t processId, uint32_t ancestorId);

#pragma once
#include <stdint.h>

// The IPv4 TCP listeners on port at 127.0.0.1 or at any address, from the
// system's table (nothing is connected to): their number, and the process ids
// of up to size of them in owners (0 where the system names no owner, as Wine
// does for all); -1 when the table cannot be read.
int32_t ReadPortListeners(int32_t port, uint32_t* owners, int32_t size);

// Whether processId is ancestorId or one of its descendants, by the parents
// that the system's process list gives.
bool IsProcessOrDescendant(uint32_t processId, uint32_t ancestorId);

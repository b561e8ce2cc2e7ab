#pragma once
#include <stdint.h>

// The TCP listeners on port at 127.0.0.1, 0.0.0.0, ::1 or ::, from the
// system's IPv4 and IPv6 tables (nothing is connected to): their number, and
// the process ids of up to size of them in owners (0 where the system names no
// owner, as Wine does for all); kListenersUnreadable when a table could not be
// read this time, kListenersUnseen when the system has none (tunnel_steps.h).
int32_t ReadPortListeners(int32_t port, uint32_t* owners, int32_t size);

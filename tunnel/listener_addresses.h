#pragma once
#include <stdint.h>

// Which listeners stand on the tunnel's local end. The viewer is handed
// "localhost", which it may reach on 127.0.0.1 or on ::1, so a listener on
// either, or on every address of its family (0.0.0.0, ::), takes its
// connection; so does an IPv6 socket on the IPv4-mapped forms of the IPv4 ones. Addresses and ports as the system's tables keep them: in network
// byte order.

// The port as a table row holds it, in its low 16 bits.
uint32_t TablePort(int32_t port);

bool TakesLoopbackV4(uint32_t address);
bool TakesLoopbackV6(const uint8_t* address);

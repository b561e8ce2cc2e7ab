#include "listener_addresses.h"

uint32_t TablePort(int32_t port) {
    return ((static_cast<uint32_t>(port) & 0xFF) << 8) |
           ((static_cast<uint32_t>(port) >> 8) & 0xFF);
}

bool TakesLoopbackV4(uint32_t address) {
    // 127.0.0.1 in network byte order, read as a number on a little-endian system.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
    const bool any = address == 0;
    return any || (bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1);
}

bool TakesLoopbackV6(const uint8_t* address) {
    bool zeroes = true;
    for (int i = 0; i < 10; ++i)
        zeroes = zeroes && address[i] == 0;
    if (!zeroes)
        return false;
    // A dual-stack socket bound to an IPv4-mapped address (::ffff:127.0.0.1,
    // ::ffff:0.0.0.0) takes IPv4 connections there.
    if (address[10] == 0xFF && address[11] == 0xFF) {
        uint32_t mapped = 0;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&mapped);
        for (int i = 0; i < 4; ++i)
            bytes[i] = address[12 + i];
        return TakesLoopbackV4(mapped);
    }
    for (int i = 10; i < 15; ++i)
        zeroes = zeroes && address[i] == 0;
    return zeroes && (address[15] == 0 || address[15] == 1);
}

#pragma once
#include <stdint.h>

// The C run-time's srand/rand generator: a 32-bit state, each draw
// state = state * 214013 + 2531011 and the result bits 16 to 30 of it.
class CrtRandom {
public:
    explicit CrtRandom(uint32_t seed) : m_state(seed) {}
    int32_t Next();

private:
    uint32_t m_state;
};

// The tunnel's local port for a draw: its remainder by 40000 (which never
// changes it) plus 6000, so always 6000 to 38767.
int32_t LocalPortOfDraw(int32_t draw);

// The tunnel's local port for a seed: that of the first draw.
int32_t DrawLocalPort(uint32_t seed);

// The number handed to the viewer: "TightVNC" viewers take a display number
// (port - 5900), the others the port itself.
int32_t ViewerNumber(int32_t localPort, bool tightVnc);

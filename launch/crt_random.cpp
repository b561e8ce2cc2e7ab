#include "crt_random.h"

int32_t CrtRandom::Next() {
    m_state = m_state * 214013u + 2531011u;
    return static_cast<int32_t>((m_state >> 16) & 0x7FFF);
}

int32_t LocalPortOfDraw(int32_t draw) {
    return draw % 40000 + 6000;
}

int32_t DrawLocalPort(uint32_t seed) {
    CrtRandom generator(seed);
    return LocalPortOfDraw(generator.Next());
}

int32_t ViewerNumber(int32_t localPort, bool tightVnc) {
    return tightVnc ? localPort - 5900 : localPort;
}

#include "local_port.h"

#include "../launch/crt_random.h"

bool DrawFreeLocalPort(TunnelSteps* tunnel, uint32_t seed, int32_t* port) {
    CrtRandom generator(seed);
    for (int draw = 0; draw < kLocalPortDraws; ++draw) {
        *port = LocalPortOfDraw(generator.Next());
        uint32_t owners[1];
        if (tunnel->PortListeners(*port, owners, 1) <= 0 && tunnel->ClaimPort(*port))
            return true;
    }
    return false;
}

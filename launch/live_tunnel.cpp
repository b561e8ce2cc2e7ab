#include "live_tunnel.h"

#include "crt_random.h"

namespace {

// Enough owners for any port: a port has one listener per address at most.
const int32_t kOwnersSeen = 16;

// Whether the tunnel listens on port: 1 yes, 0 not yet, -1 cannot be seen.
int TunnelListens(OkSystem* system, int32_t port) {
    uint32_t owners[kOwnersSeen];
    const int32_t count = system->PortListeners(port, owners, kOwnersSeen);
    if (count < 0)
        return -1;
    for (int32_t i = 0; i < count && i < kOwnersSeen; ++i) {
        if (owners[i] == 0 || system->OfTunnel(owners[i]))
            return 1;
    }
    return 0;
}

} // namespace

bool DrawFreeLocalPort(OkSystem* system, uint32_t seed, int32_t* port) {
    CrtRandom generator(seed);
    for (int draw = 0; draw < kLocalPortDraws; ++draw) {
        *port = LocalPortOfDraw(generator.Next());
        uint32_t owners[1];
        if (system->PortListeners(*port, owners, 1) <= 0)
            return true;
    }
    return false;
}

TunnelWait WaitForLiveTunnel(OkSystem* system, int32_t port, uint32_t pressed, uint32_t* status) {
    for (;;) {
        const int listens = TunnelListens(system, port);
        if (listens != 0)
            return kTunnelListens;
        if (system->TunnelEnded(status))
            return kTunnelEnded;
        const uint32_t since = system->Milliseconds() - pressed;
        if (since >= kTunnelLimitMs)
            return kTunnelGaveUp;
        const uint32_t left = kTunnelLimitMs - since;
        system->Wait(left < kTunnelPollMs ? left : kTunnelPollMs);
    }
}

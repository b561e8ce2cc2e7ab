#include "live_tunnel.h"

namespace {

// Enough owners for any port: a port has one listener per address at most.
const int32_t kOwnersSeen = 16;

enum Listening {
    kNotSeen,    // no table at all: the tunnel cannot be seen, so it is taken as up
    kUp,         // a listener of the tunnel's, or one without a named owner, and no other
    kNobody,     // no listener, or a look that failed
    kOthersOnly, // a listener named as another program's: never trusted, not even beside ours
};

Listening LookAtPort(TunnelSteps* tunnel, int32_t port) {
    uint32_t owners[kOwnersSeen];
    const int32_t count = tunnel->PortListeners(port, owners, kOwnersSeen);
    if (count == kListenersUnseen)
        return kNotSeen;
    if (count <= 0)
        return kNobody;
    // Another program beside the tunnel may hold the address that the viewer
    // tries first ("localhost" is 127.0.0.1 and ::1): the viewer is not handed
    // a port that it shares.
    bool ours = false;
    for (int32_t i = 0; i < count && i < kOwnersSeen; ++i) {
        if (owners[i] != 0 && !tunnel->OfTunnel(owners[i]))
            return kOthersOnly;
        ours = true;
    }
    return ours ? kUp : kNobody;
}

} // namespace

TunnelWait WaitForLiveTunnel(TunnelSteps* tunnel, MillisecondClock* clock, int32_t port,
                             uint32_t pressed, uint32_t* status) {
    for (;;) {
        // A tunnel whose client has ended is never up, whatever listens there.
        if (tunnel->TunnelEnded(status))
            return kTunnelEnded;
        const Listening seen = LookAtPort(tunnel, port);
        if (seen == kNotSeen || seen == kUp)
            return kTunnelListens;
        const uint32_t since = clock->Milliseconds() - pressed;
        if (since >= kTunnelLimitMs)
            return seen == kOthersOnly ? kTunnelForeign : kTunnelGaveUp;
        const uint32_t left = kTunnelLimitMs - since;
        switch (tunnel->Wait(left < kTunnelPollMs ? left : kTunnelPollMs)) {
        case kWaitCancelled:
            return kTunnelCancelled;
        case kWaitClosed:
            return kTunnelClosed;
        default:
            break;
        }
    }
}

#pragma once
#include "tunnel_steps.h"

#include <stdint.h>

// The viewer is started once the tunnel listens on its local port, rather
// than on a guess of how long the login takes, and never on another program's
// listener.

// How often the wait for the tunnel looks at the listeners.
const uint32_t kTunnelPollMs = 20;
// The longest the viewer waits for the tunnel, counted from the press of Ok:
// time to answer the client's question about a new host key in its console.
const uint32_t kTunnelLimitMs = 30000;

enum TunnelWait {
    kTunnelListens,   // the tunnel is up, or the system has no table to show it
    kTunnelGaveUp,    // not up by the limit, and no other program listens there
    kTunnelForeign,   // by the limit, other programs listen on the port
    kTunnelEnded,     // the client ended before it listened
    kTunnelCancelled, // the user stopped the launch
    kTunnelClosed,    // the user closed the window
};

// Waits until the tunnel listens on port: a listener of the started process
// or of its descendants, or one whose owner the system does not name (nothing
// listened there at the draw), with no listener named as another program's
// beside it. Looks every kTunnelPollMs until then, until the client ends
// (*status: its exit status; looked at first), until the user stops the
// launch, or until kTunnelLimitMs after pressed. A look at a table that fails
// counts as not up yet.
TunnelWait WaitForLiveTunnel(TunnelSteps* tunnel, MillisecondClock* clock, int32_t port,
                             uint32_t pressed, uint32_t* status);

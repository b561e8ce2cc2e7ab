#pragma once
#include "ok_steps.h"

#include <stdint.h>

// The local port and the tunnel on it: a port that something listens on
// already is never handed to the tunnel, and the viewer is started once the
// tunnel listens, rather than on a guess of how long the login takes.

// How many ports are drawn before the launch gives up.
const int kLocalPortDraws = 8;
// How often the wait for the tunnel looks at the listeners.
const uint32_t kTunnelPollMs = 20;
// The longest the viewer waits for the tunnel, counted from the press of Ok:
// time to answer the client's question about a new host key in its console.
const uint32_t kTunnelLimitMs = 30000;

// The local port for the seed: the first draw of the run-time's generator
// (crt_random.h) on which nothing listens, else the next draws, up to
// kLocalPortDraws of them. False when each had a listener; a table that
// cannot be read takes the first draw.
bool DrawFreeLocalPort(OkSystem* system, uint32_t seed, int32_t* port);

enum TunnelWait {
    kTunnelListens, // the tunnel is up, or the listeners cannot be seen
    kTunnelGaveUp,  // not up by the limit
    kTunnelEnded,   // the client ended before it listened
};

// Waits until the tunnel listens on port: a listener of the started process
// or of its descendants, or one whose owner the system does not name (nothing
// listened there at the draw). Looks every kTunnelPollMs until then, until
// the client ends (*status: its exit status), or until kTunnelLimitMs after
// pressed.
TunnelWait WaitForLiveTunnel(OkSystem* system, int32_t port, uint32_t pressed, uint32_t* status);

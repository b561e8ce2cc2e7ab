#pragma once
#include "tunnel_steps.h"

#include <stdint.h>

// How many ports are drawn before the launch gives up.
const int kLocalPortDraws = 8;

// The local port for the seed: the first draw of the run-time's generator
// (crt_random.h) on which nothing listens and that no other launch claims,
// else the next draws, up to kLocalPortDraws of them; the port taken is
// claimed. False when each was held. A table that cannot be read says nothing
// of a port: only the claim decides then.
bool DrawFreeLocalPort(TunnelSteps* tunnel, uint32_t seed, int32_t* port);

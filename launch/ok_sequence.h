#pragma once
#include "ok_steps.h"

#include <stdint.h>

#include "utf8_text.h"

// A field is read with room for 45 characters and the terminator.
const int kFieldReadSize = 46;
// The password's 45 UTF-16 units as UTF-8, for the pipe and for an ANSI code
// page that is UTF-8, with the terminator; a code page of up to two bytes a
// character needs less.
const size_t kPasswordUtf8Size = Utf8SizeOf(kFieldReadSize - 1) + 1;
const size_t kPasswordAnsiSize = kPasswordUtf8Size;
// The longest the viewer waits, counted from the press of Ok, for a piped
// client to read its password, unless the sleep time is longer.
const uint32_t kHandoverLimitMs = 10000;

// How an Ok ended when the process goes on: a message was shown (or the
// process was to end, for a fake that returns from EndProcess), the user
// stopped the launch, or closed the window during it.
enum OkOutcome {
    kOkOver,
    kOkCancelled,
    kOkClosed,
};

// One Ok, in this order: draw and claim a local port that nothing listens on
// (else the message, and nothing starts), read the user name and the password,
// start the tunnel (on failure: the message, and nothing else changes); read
// the sleep time into *sleepTime and wait it (not at all when it is 0 or less);
// wait until the tunnel listens (live_tunnel.h), or show the message when it
// ended first or only other programs listen by the limit; read the family into
// *tightVnc and record it; start the viewer, then end the process, or show the
// message. A client started with the pipe is served during the sleep, which
// then lasts until the sleep time has passed and the handover is over (read,
// client ended, or kHandoverLimitMs since the press). The waits keep the
// window answering; a tunnel that ends cuts the sleep short. The password's
// copy is wiped once the tunnel's start is over, or, for a piped client, once
// the pipe is closed. Whenever the launch ends after the tunnel started without
// the viewer (a message, Cancel, the close), the tunnel is ended first.
OkOutcome RunOkCommand(OkWindow* window, OkSystem* system, TunnelSteps* tunnel, const char* address,
                       const char* port, int32_t* sleepTime, int32_t* tightVnc);

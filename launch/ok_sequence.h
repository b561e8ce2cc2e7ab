#pragma once
#include "ok_steps.h"

#include <stdint.h>

#include "utf8_text.h"

// A field is read with room for 45 characters and the terminator.
const int kFieldReadSize = 46;
// The password's 45 UTF-16 units as UTF-8, or in an ANSI code page of up to two
// bytes a character, with the terminator.
const size_t kPasswordUtf8Size = Utf8SizeOf(kFieldReadSize - 1) + 1;
const size_t kPasswordAnsiSize = 2 * (kFieldReadSize - 1) + 1;
// The longest the viewer waits, counted from the press of Ok, for a piped
// client to read its password, unless the sleep time is longer.
const uint32_t kHandoverLimitMs = 10000;

// One Ok, in this order: draw a local port that nothing listens on (else the
// message, and nothing starts), read the user name and the password, start the
// tunnel (on failure: the message, and nothing else changes); read the sleep
// time into *sleepTime and wait it (not at all when it is 0 or less); wait
// until the tunnel listens (live_tunnel.h), or show the message when it ended
// first; read the family into *tightVnc and record it; start the viewer, then
// end the process, or show the message. A client started with the pipe is
// served during the sleep, which then lasts until the sleep time has passed
// and the handover is over (read, client ended, or kHandoverLimitMs since the
// press). The password's copy is wiped once the tunnel's start is over, or,
// for a piped client, once the pipe is closed.
void RunOkCommand(OkWindow* window, OkSystem* system, const char* address, const char* port,
                  int32_t* sleepTime, int32_t* tightVnc);

#pragma once
#include "tunnel_words.h"

#include <stdint.h>

// How a wait of a launch ended: its time was up or what it waited for came,
// the tunnel's client ended, or the user stopped the launch from the window
// (Cancel, or the window's close).
enum WaitEnd {
    kWaitDone,
    kWaitTunnelEnded,
    kWaitCancelled,
    kWaitClosed,
};

// The number PortListeners gives when this look at the table failed (the
// launch looks again), and when the system has no table of listeners at all.
const int32_t kListenersUnreadable = -1;
const int32_t kListenersUnseen = -2;

// A clock in milliseconds (it may wrap), for the waits' limits.
class MillisecondClock {
public:
    virtual ~MillisecondClock() {}
    virtual uint32_t Milliseconds() = 0;
};

// What a launch asks of the system about its tunnel: the local port's
// listeners and its claim, the client's start, its password's handover, its
// process and its end. The waits keep the launcher's window answering.
class TunnelSteps {
public:
    virtual ~TunnelSteps() {}
    // The TCP listeners on port at 127.0.0.1, 0.0.0.0, ::1 or :: (IPv4 and
    // IPv6 alike): their number, and the process ids of up to size of them in
    // owners (0 where the system names no owner); or one of the two above.
    virtual int32_t PortListeners(int32_t port, uint32_t* owners, int32_t size) = 0;
    // Claims port for this launch, in a name that every launch on the machine
    // sees, until the launch is over; false when another launch holds it. A
    // system on which the name cannot be made claims nothing and says true.
    virtual bool ClaimPort(int32_t port) = 0;
    // Searches for the tunnel client and starts it with the words its kind
    // takes (plink_version.h): for a client that reads its password from a
    // pipe, the pipe named in request is made first, kept for ServePassword,
    // and *piped set; a null name refuses such a client, and so does a null
    // password one that takes it on its command line. Returns 0, the
    // run-time error number of the failure or a refusal; nothing is started
    // without the pipe.
    virtual int32_t StartTunnel(const TunnelRequest& request, bool* piped) = 0;
    // Serves the pipe of a piped start: waits at most milliseconds for its
    // first client, writes it the password (UTF-8) and a line end when it is
    // the client just started, and returns once that is done, the client has
    // ended, the time is up (kWaitDone) or the user stopped the launch; the
    // pipe is closed then.
    virtual WaitEnd ServePassword(const char* password, uint32_t milliseconds) = 0;
    // Waits milliseconds, or less when the tunnel's client ends or the user
    // stops the launch.
    virtual WaitEnd Wait(uint32_t milliseconds) = 0;
    // Whether processId is the started tunnel's process or one of its
    // descendants (a wrapper's client).
    virtual bool OfTunnel(uint32_t processId) = 0;
    // Whether the started tunnel's process has ended, and then its exit status.
    virtual bool TunnelEnded(uint32_t* status) = 0;
    // Ends the started tunnel's process with every process it started (a
    // wrapper's client); nothing when none was started.
    virtual void EndTunnel() = 0;
};

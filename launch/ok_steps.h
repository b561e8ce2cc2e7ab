#pragma once
#include "launch_commands.h"

#include <stdint.h>

// What the Ok command asks of the launcher's window: its fields, read when they
// are needed, and the message box of a failed start.
class OkWindow {
public:
    virtual ~OkWindow() {}
    // A field's text, cut to size - 1 characters and terminated; the password
    // as typed, in UTF-16 (the field holds any character), the rest as ANSI text.
    virtual void ReadUserName(char* text, int size) = 0;
    virtual void ReadPassword(uint16_t* text, int size) = 0;
    virtual void ReadSleepTime(char* text, int size) = 0;
    virtual bool TightVncSelected() = 0;
    // The message box of a failed start, caption "Error", owned by the window.
    virtual void ShowStartError(const char* message) = 0;
};

// What the Ok command asks of the system, one call per step.
class OkSystem {
public:
    virtual ~OkSystem() {}
    // The calendar time in whole seconds, the seed of the local port's draw.
    virtual uint32_t CurrentSeconds() = 0;
    // A clock in milliseconds (it may wrap), for the waits' limits.
    virtual uint32_t Milliseconds() = 0;
    // count bytes from the system's random source; false when it gave none.
    virtual bool DrawRandom(uint8_t* bytes, int count) = 0;
    // The UTF-16 text in the system's ANSI code page, terminated; false when
    // the code page cannot hold one of its characters or it does not fit.
    virtual bool ToAnsiText(const uint16_t* text, char* ansi, int size) = 0;
    // The TCP listeners on port at 127.0.0.1 or at any address: their number,
    // and the process ids of up to size of them in owners (0 where the system
    // names no owner); -1 when the system's table of listeners cannot be read.
    virtual int32_t PortListeners(int32_t port, uint32_t* owners, int32_t size) = 0;
    // Searches for the tunnel client and starts it with the words its kind
    // takes (plink_version.h): for a client that reads its password from a
    // pipe, the pipe named in request is made first, kept for ServePassword,
    // and *piped set; a null name refuses such a client, and so does a null
    // password one that takes it on its command line. Returns 0, the
    // run-time error number of the failure or a refusal; nothing is started
    // without the pipe.
    virtual int32_t StartTunnel(const TunnelRequest& request, bool* piped) = 0;
    // Serves the pipe of a piped start: waits at most milliseconds for its
    // first client, writes it the password (UTF-8) and a line end when it is the
    // client just started, and returns once that is done, the client has
    // ended, or the time is up; the pipe is closed then.
    virtual void ServePassword(const char* password, uint32_t milliseconds) = 0;
    // Whether processId is the started tunnel's process or one of its
    // descendants (a wrapper's client).
    virtual bool OfTunnel(uint32_t processId) = 0;
    // Whether the started tunnel's process has ended, and then its exit status.
    virtual bool TunnelEnded(uint32_t* status) = 0;
    // Searches for name and starts it with the words, its own name first;
    // returns 0, the run-time error number of the failure or a refusal.
    virtual int32_t StartProgram(const char* name, const char* const* words, int count) = 0;
    virtual void Wait(uint32_t milliseconds) = 0;
    virtual void RecordViewerFamily(bool tightVnc) = 0;
    // Ends the process with status 0; in the launcher it does not return.
    virtual void EndProcess() = 0;
};

#pragma once
#include "../tunnel/tunnel_steps.h"

#include <stdint.h>

// What the Ok command asks of the launcher's window: its fields, read when they
// are needed, its look while the launch waits, and the message box of a failed
// start.
class OkWindow {
public:
    virtual ~OkWindow() {}
    // A field's text, cut to size - 1 characters and terminated; the password
    // as typed, in UTF-16 (the field holds any character), the rest as ANSI text.
    virtual void ReadUserName(char* text, int size) = 0;
    virtual void ReadPassword(uint16_t* text, int size) = 0;
    virtual void ReadSleepTime(char* text, int size) = 0;
    virtual bool TightVncSelected() = 0;
    // While the launch waits for its tunnel the window answers but takes no
    // input other than Cancel and its close, and says what it waits for; at
    // the end it is as it was before Ok, with nothing of what came meanwhile.
    virtual void BeginWaiting() = 0;
    virtual void EndWaiting() = 0;
    // The message box of a failed start, caption "Error", owned by the window.
    virtual void ShowStartError(const char* message) = 0;
};

// What the Ok command asks of the system, one call per step, besides the
// tunnel's steps (tunnel/tunnel_steps.h).
class OkSystem : public MillisecondClock {
public:
    // The calendar time in whole seconds, the seed of the local port's draw.
    virtual uint32_t CurrentSeconds() = 0;
    // count bytes from the system's random source; false when it gave none.
    virtual bool DrawRandom(uint8_t* bytes, int count) = 0;
    // The UTF-16 text in the system's ANSI code page, terminated; false when
    // the code page cannot hold one of its characters or it does not fit.
    virtual bool ToAnsiText(const uint16_t* text, char* ansi, int size) = 0;
    // Searches for name and starts it with the words, its own name first;
    // returns 0, the run-time error number of the failure or a refusal.
    virtual int32_t StartProgram(const char* name, const char* const* words, int count) = 0;
    virtual void RecordViewerFamily(bool tightVnc) = 0;
    // Ends the process with status 0; in the launcher it does not return.
    virtual void EndProcess() = 0;
};

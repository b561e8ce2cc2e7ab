#pragma once
#include "tunnel_steps.h"

#include <windows.h>

// How the launch's waits wait on system objects: the launcher's window keeps
// handling its messages meanwhile, and the user may stop the launch.
class HandleWait {
public:
    virtual ~HandleWait() {}
    // Waits until one of count handles (at most 4, none for a plain wait) is
    // signalled, milliseconds pass, or the user stops the launch. Returns
    // kWaitDone with *signalled the index of the handle, or count when the
    // time was up; kWaitCancelled or kWaitClosed when the user stopped it.
    virtual WaitEnd WaitFor(const HANDLE* handles, DWORD count, DWORD milliseconds,
                            DWORD* signalled) = 0;
};

// The same without a window: the thread waits, and nothing stops it.
class BlockingWait : public HandleWait {
public:
    WaitEnd WaitFor(const HANDLE* handles, DWORD count, DWORD milliseconds,
                    DWORD* signalled) override {
        if (count == 0) {
            ::Sleep(milliseconds);
            *signalled = 0;
            return kWaitDone;
        }
        const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
        *signalled = result < WAIT_OBJECT_0 + count ? result - WAIT_OBJECT_0 : count;
        return kWaitDone;
    }
};

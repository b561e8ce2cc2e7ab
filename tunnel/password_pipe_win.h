#pragma once
#include "handle_wait_win.h"

#include <windows.h>

#include <stdint.h>

// The pipe through which a tunnel client that reads `-pwfile` gets the
// password: made before the client starts, served once, closed after.
class PasswordPipe {
public:
    PasswordPipe() = default;
    PasswordPipe(const PasswordPipe&) = delete;
    PasswordPipe& operator=(const PasswordPipe&) = delete;
    ~PasswordPipe() { Close(); }

    // Makes the pipe: outbound, byte mode, one instance, refused to remote
    // clients, open to the current user alone, and only when no pipe of that
    // name exists (the first instance), so that a name someone else made is
    // never written to. False when it cannot be made.
    bool Create(const char* name);
    // The client started for it, whose end (or its connection) ends the wait.
    void SetClient(HANDLE process, DWORD processId);
    // Waits at most milliseconds for the first client; when it is the client
    // set, writes it the password and a line end; then closes the pipe. The
    // waits go through wait: kWaitDone, or how the user stopped it.
    WaitEnd Serve(const char* password, uint32_t milliseconds, HandleWait* wait);
    void Close();

private:
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    HANDLE m_client = nullptr;
    DWORD m_clientId = 0;
};

// count bytes from the system's random source; false when it gave none.
bool DrawSystemRandom(uint8_t* bytes, int count);

#pragma once
#include "../tunnel/handle_wait_win.h"

class CLauncherWnd;

// The launch's waits on the launcher's one thread: the thread waits on the
// system objects and on its message queue together and handles each message
// as the message loop would, so the window paints, moves and answers; the
// caption counts the seconds since Ok. A stop by the user (Cancel, Escape, the
// close) ends the wait at once.
class LauncherWait : public HandleWait {
public:
    explicit LauncherWait(CLauncherWnd* window) : m_window(window) {}

    WaitEnd WaitFor(const HANDLE* handles, DWORD count, DWORD milliseconds,
                    DWORD* signalled) override;

private:
    void HandleMessages();

    CLauncherWnd* m_window;
    int32_t m_secondsShown = -1;
};

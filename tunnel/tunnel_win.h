#pragma once
#include "../launch/program_starter_win.h"
#include "handle_wait_win.h"
#include "password_pipe_win.h"
#include "port_claim_win.h"
#include "tunnel_steps.h"

// The tunnel's steps on Win32 for one Ok: the tables of listeners, the local
// port's claim, the client's start in a job of its own with its pipe, the
// waits through the window's HandleWait, and the tunnel's end. Everything it
// holds goes when it goes, the tunnel's process itself excepted.
class Win32TunnelSteps : public TunnelSteps {
public:
    explicit Win32TunnelSteps(HandleWait* wait) : m_wait(wait) {}
    Win32TunnelSteps(const Win32TunnelSteps&) = delete;
    Win32TunnelSteps& operator=(const Win32TunnelSteps&) = delete;
    ~Win32TunnelSteps() override;

    int32_t PortListeners(int32_t port, uint32_t* owners, int32_t size) override;
    bool ClaimPort(int32_t port) override;
    int32_t StartTunnel(const TunnelRequest& request, bool* piped) override;
    WaitEnd ServePassword(const char* password, uint32_t milliseconds) override;
    WaitEnd Wait(uint32_t milliseconds) override;
    bool OfTunnel(uint32_t processId) override;
    bool TunnelEnded(uint32_t* status) override;
    void EndTunnel() override;

private:
    HandleWait* m_wait;
    PortClaim m_claim;
    PasswordPipe m_pipe;
    HANDLE m_job = nullptr;
    Win32ProgramStarter m_tunnel;
};

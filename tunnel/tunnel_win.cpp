#include "tunnel_win.h"

#include "process_tree_win.h"
#include "tcp_listeners_win.h"

namespace {

// How long the end of the tunnel is waited for, so that it is gone when the
// window is back.
const DWORD kTunnelEndMs = 2000;

} // namespace

Win32TunnelSteps::~Win32TunnelSteps() {
    // Closing the job ends nothing: a tunnel that works outlives the launcher.
    if (m_job != nullptr)
        ::CloseHandle(m_job);
}

int32_t Win32TunnelSteps::PortListeners(int32_t port, uint32_t* owners, int32_t size) {
    return ReadPortListeners(port, owners, size);
}

bool Win32TunnelSteps::ClaimPort(int32_t port) {
    return m_claim.Claim(port);
}

int32_t Win32TunnelSteps::StartTunnel(const TunnelRequest& request, bool* piped) {
    // The job holds a wrapper's client too, so that ending the launch ends both.
    if (m_job == nullptr)
        m_job = ::CreateJobObjectA(nullptr, nullptr);
    m_tunnel.StartInJob(m_job);
    return StartTunnelClient(request, &m_pipe, piped, &m_tunnel);
}

WaitEnd Win32TunnelSteps::ServePassword(const char* password, uint32_t milliseconds) {
    return m_pipe.Serve(password, milliseconds, m_wait);
}

WaitEnd Win32TunnelSteps::Wait(uint32_t milliseconds) {
    HANDLE process = m_tunnel.StartedProcess();
    DWORD signalled = 0;
    const WaitEnd end =
        m_wait->WaitFor(&process, process != nullptr ? 1 : 0, milliseconds, &signalled);
    if (end == kWaitDone && process != nullptr && signalled == 0)
        return kWaitTunnelEnded;
    return end;
}

bool Win32TunnelSteps::OfTunnel(uint32_t processId) {
    return m_tunnel.StartedProcessId() != 0 &&
           IsProcessOrDescendant(processId, m_tunnel.StartedProcessId());
}

bool Win32TunnelSteps::TunnelEnded(uint32_t* status) {
    HANDLE process = m_tunnel.StartedProcess();
    DWORD code = 0;
    if (process == nullptr || ::WaitForSingleObject(process, 0) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process, &code))
        return false;
    *status = code;
    return true;
}

void Win32TunnelSteps::EndTunnel() {
    HANDLE process = m_tunnel.StartedProcess();
    if (process == nullptr)
        return;
    m_pipe.Close();
    // The job ends the wrapper's client with it; a process outside the job
    // (the launcher's own job allowed none) is ended alone.
    if (!m_tunnel.StartedInJob() || !::TerminateJobObject(m_job, 1))
        ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, kTunnelEndMs);
}

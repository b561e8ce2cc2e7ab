#include "ok_system_win.h"

#include "marker_files_win.h"
#include "tcp_listeners_win.h"
#include "viewer_marker.h"

#include <stdlib.h>
#include <time.h>

uint32_t Win32OkSystem::CurrentSeconds() {
    return static_cast<uint32_t>(time(nullptr));
}

uint32_t Win32OkSystem::Milliseconds() {
    return ::GetTickCount();
}

bool Win32OkSystem::DrawRandom(uint8_t* bytes, int count) {
    return DrawSystemRandom(bytes, count);
}

bool Win32OkSystem::ToAnsiText(const uint16_t* text, char* ansi, int size) {
    const WCHAR* wide = reinterpret_cast<const WCHAR*>(text);
    // No best fit: a character the code page lacks is refused, never turned into another.
    BOOL substituted = FALSE;
    if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi, size, nullptr,
                              &substituted) > 0)
        return !substituted;
    // A UTF-8 code page holds every character, and takes neither the flag nor the question.
    return ::GetLastError() == ERROR_INVALID_PARAMETER &&
           ::WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, size, nullptr, nullptr) > 0;
}

int32_t Win32OkSystem::PortListeners(int32_t port, uint32_t* owners, int32_t size) {
    return ReadPortListeners(port, owners, size);
}

int32_t Win32OkSystem::StartTunnel(const TunnelRequest& request, bool* piped) {
    return StartTunnelClient(request, &m_pipe, piped, &m_tunnel);
}

void Win32OkSystem::ServePassword(const char* password, uint32_t milliseconds) {
    m_pipe.Serve(password, milliseconds);
}

bool Win32OkSystem::OfTunnel(uint32_t processId) {
    return m_tunnel.StartedProcessId() != 0 &&
           IsProcessOrDescendant(processId, m_tunnel.StartedProcessId());
}

bool Win32OkSystem::TunnelEnded(uint32_t* status) {
    HANDLE process = m_tunnel.StartedProcess();
    DWORD code = 0;
    if (process == nullptr || ::WaitForSingleObject(process, 0) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process, &code))
        return false;
    *status = code;
    return true;
}

int32_t Win32OkSystem::StartProgram(const char* name, const char* const* words, int count) {
    return StartSearchedProgram(name, words, count);
}

void Win32OkSystem::Wait(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void Win32OkSystem::RecordViewerFamily(bool tightVnc) {
    Win32MarkerFiles markerFiles;
    ::RecordViewerFamily(&markerFiles, tightVnc);
}

void Win32OkSystem::EndProcess() {
    exit(0);
}

#pragma once
#include "ok_steps.h"
#include "password_pipe_win.h"
#include "program_starter_win.h"

// The Ok command's steps on Win32: the clocks, the random source, the table
// of listeners, the starts with the tunnel's process and its pipe, the wait,
// the marker and the process's end.
class Win32OkSystem : public OkSystem {
public:
    uint32_t CurrentSeconds() override;
    uint32_t Milliseconds() override;
    bool DrawRandom(uint8_t* bytes, int count) override;
    bool ToAnsiText(const uint16_t* text, char* ansi, int size) override;
    int32_t PortListeners(int32_t port, uint32_t* owners, int32_t size) override;
    int32_t StartTunnel(const TunnelRequest& request, bool* piped) override;
    void ServePassword(const char* password, uint32_t milliseconds) override;
    bool OfTunnel(uint32_t processId) override;
    bool TunnelEnded(uint32_t* status) override;
    int32_t StartProgram(const char* name, const char* const* words, int count) override;
    void Wait(uint32_t milliseconds) override;
    void RecordViewerFamily(bool tightVnc) override;
    void EndProcess() override;

private:
    PasswordPipe m_pipe;
    Win32ProgramStarter m_tunnel;
};

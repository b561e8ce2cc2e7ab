#pragma once
#include "../tunnel/password_pipe_win.h"
#include "../tunnel/tunnel_words.h"
#include "program_search.h"

// Starts found programs with CreateProcessA and never waits for them.
class Win32ProgramStarter : public ProgramStarter {
public:
    Win32ProgramStarter() = default;
    Win32ProgramStarter(const Win32ProgramStarter&) = delete;
    Win32ProgramStarter& operator=(const Win32ProgramStarter&) = delete;
    ~Win32ProgramStarter() override;

    // A job that the started process is put in before it runs, so that every
    // process it starts is in it too; null for none. The job does not end its
    // processes when it is closed: they outlive the launcher.
    void StartInJob(HANDLE job) { m_job = job; }

    bool CanReadAttributes(const char* path) override;
    int32_t Start(const char* path, const char* commandLine) override;

    // The process of the last successful start, whose handle the starter
    // closes when it goes; whether it was put in the job.
    HANDLE StartedProcess() const { return m_process; }
    DWORD StartedProcessId() const { return m_processId; }
    bool StartedInJob() const { return m_inJob; }

private:
    HANDLE m_job = nullptr;
    HANDLE m_process = nullptr;
    DWORD m_processId = 0;
    bool m_inJob = false;
};

// Searches for name in the current directory and along PATH and starts it with
// the words (its own name first): a program with them joined for the C
// run-time, a batch file through the system folder's command interpreter.
// Returns 0, the run-time error number of the failure or a refusal.
int32_t StartSearchedProgram(const char* name, const char* const* words, int count);

// The tunnel client's start for request: as above, with the words that the
// candidate found takes (plink_version.h). One that reads its password from a
// pipe is started once the pipe that request names is made, and *piped is set;
// the pipe then waits in pipe with the client's process. Without a pipe's name,
// or when the pipe cannot be made, such a candidate is refused
// (kRefusedPasswordPipe) and nothing starts. *started is the process started.
int32_t StartTunnelClient(const TunnelRequest& request, PasswordPipe* pipe, bool* piped,
                          Win32ProgramStarter* started);

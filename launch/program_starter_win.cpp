#include "program_starter_win.h"

#include "../app/bounded_text.h"
#include "candidate_starter.h"
#include "command_line.h"
#include "crt_errno.h"
#include "../tunnel/plink_version.h"
#include "../tunnel/version_block_win.h"

#include <windows.h>

Win32ProgramStarter::~Win32ProgramStarter() {
    if (m_process != nullptr)
        ::CloseHandle(m_process);
}

bool Win32ProgramStarter::CanReadAttributes(const char* path) {
    return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int32_t Win32ProgramStarter::Start(const char* path, const char* commandLine) {
    // CreateProcessA may write into its command line, so it gets a copy.
    char line[kCommandLineSize];
    if (!CopyText(line, sizeof line, commandLine))
        return kCrtE2BIG;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    int32_t error = kCrtNoError;
    // In a job, the process starts suspended, so that it cannot start another
    // before it is in the job.
    const DWORD flags = m_job != nullptr ? CREATE_SUSPENDED : 0;
    if (::CreateProcessA(path, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                         &process)) {
        // A launcher that runs in a job of its own that allows no other (before
        // Windows 8) starts the process outside the job.
        if (m_job != nullptr) {
            m_inJob = ::AssignProcessToJobObject(m_job, process.hProcess) != FALSE;
            ::ResumeThread(process.hThread);
        }
        ::CloseHandle(process.hThread);
        if (m_process != nullptr)
            ::CloseHandle(m_process);
        m_process = process.hProcess;
        m_processId = process.dwProcessId;
    } else {
        error = CrtErrnoFromSystemError(::GetLastError());
    }
    ::SecureZeroMemory(line, sizeof line);
    return error;
}

namespace {

// The command interpreter of the system folder, never one that a search
// through the current directory could find.
bool CommandInterpreterPath(char* path, UINT size) {
    const UINT length = ::GetSystemDirectoryA(path, size);
    if (length == 0 || length >= size)
        return false;
    BoundedText text(path + length, size - length);
    text.Append("\\cmd.exe");
    return !text.Truncated();
}

// Each candidate by its rules (CandidateStarter), but for a tunnel request
// PuTTY's plink gets the words its release takes, and the pipe when it reads one.
class TunnelStarter : public ProgramStarter {
public:
    TunnelStarter(ProgramStarter* candidates, const Win32ProgramStarter* system,
                  const TunnelRequest* request, PasswordPipe* pipe)
        : m_candidates(candidates), m_system(system), m_request(request), m_pipe(pipe) {}

    bool CanReadAttributes(const char* path) override {
        return m_candidates->CanReadAttributes(path);
    }
    int32_t Start(const char* path, const char* commandLine) override {
        // Far larger than a version block: a longer one is cut and then read as none.
        static uint8_t block[8192];
        if (m_request == nullptr)
            return m_candidates->Start(path, commandLine);
        const size_t length = ReadVersionBlock(path, block, sizeof block);
        const TunnelClientKind kind =
            TunnelClientKindOf(path, length > 0 ? block : nullptr, length);
        // A password that the ANSI code page cannot hold would arrive mangled.
        if (kind != kClientPasswordPipe && m_request->password == nullptr)
            return kRefusedPasswordNotAnsi;
        if (kind == kClientPlain)
            return m_candidates->Start(path, commandLine);
        TunnelRequest request = *m_request;
        request.noAntispoof = true;
        const bool piped = kind == kClientPasswordPipe;
        request.passwordPipe = piped ? m_request->passwordPipe : nullptr;
        if (piped && (request.passwordPipe == nullptr || !m_pipe->Create(request.passwordPipe)))
            return kRefusedPasswordPipe;
        char line[kCommandLineSize];
        const int32_t error = BuildTunnelCommandLine(request, line, sizeof line)
                                  ? m_candidates->Start(path, line)
                                  : kCrtE2BIG;
        ::SecureZeroMemory(line, sizeof line);
        if (error != kCrtNoError) {
            m_pipe->Close();
            return error;
        }
        if (piped) {
            m_pipe->SetClient(m_system->StartedProcess(), m_system->StartedProcessId());
            m_piped = true;
        }
        return error;
    }
    bool Piped() const { return m_piped; }

private:
    ProgramStarter* m_candidates;
    const Win32ProgramStarter* m_system;
    const TunnelRequest* m_request;
    PasswordPipe* m_pipe;
    bool m_piped = false;
};

// Starts name with words, or, with a tunnel request, the tunnel client.
int32_t StartFound(const char* name, const char* const* words, int count,
                   const TunnelRequest* request, PasswordPipe* pipe, bool* piped,
                   Win32ProgramStarter* system) {
    // An environment variable holds at most 32767 characters.
    static char searchPath[32768];
    DWORD length = ::GetEnvironmentVariableA("PATH", searchPath, sizeof searchPath);
    char line[kCommandLineSize];
    int32_t error = kCrtE2BIG;
    if (JoinCommandWords(words, count, line, sizeof line)) {
        char interpreter[MAX_PATH];
        const bool interpreterKnown = CommandInterpreterPath(interpreter, sizeof interpreter);
        CandidateStarter candidates(system, interpreterKnown ? interpreter : nullptr, words, count);
        TunnelStarter tunnel(&candidates, system, request, pipe);
        error = StartProgram(
            name, line, length > 0 && length < sizeof searchPath ? searchPath : nullptr, &tunnel);
        if (piped != nullptr)
            *piped = tunnel.Piped();
    }
    // The tunnel's line holds the password.
    ::SecureZeroMemory(line, sizeof line);
    return error;
}

} // namespace

int32_t StartSearchedProgram(const char* name, const char* const* words, int count) {
    Win32ProgramStarter system;
    return StartFound(name, words, count, nullptr, nullptr, nullptr, &system);
}

int32_t StartTunnelClient(const TunnelRequest& request, PasswordPipe* pipe, bool* piped,
                          Win32ProgramStarter* started) {
    // Every candidate but PuTTY's plink gets the words any client takes.
    TunnelRequest plain = request;
    plain.password = request.password != nullptr ? request.password : "";
    plain.passwordPipe = nullptr;
    plain.noAntispoof = false;
    TunnelWords words;
    *piped = false;
    if (!ComposeTunnelWords(plain, &words))
        return kCrtE2BIG;
    return StartFound(kTunnelProgram, words.list, words.count, &request, pipe, piped, started);
}

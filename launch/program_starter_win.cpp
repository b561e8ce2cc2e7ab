#include "program_starter_win.h"

#include "../app/bounded_text.h"
#include "candidate_starter.h"
#include "command_line.h"
#include "crt_errno.h"
#include "launch_commands.h"

#include <windows.h>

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
    if (::CreateProcessA(path, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process)) {
        // The process handle stays open for the launcher's life; only the
        // thread handle is of no use.
        ::CloseHandle(process.hThread);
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

} // namespace

int32_t StartSearchedProgram(const char* name, const char* const* words, int count) {
    // An environment variable holds at most 32767 characters.
    static char searchPath[32768];
    DWORD length = ::GetEnvironmentVariableA("PATH", searchPath, sizeof searchPath);
    char line[kCommandLineSize];
    int32_t error = kCrtE2BIG;
    if (JoinCommandWords(words, count, line, sizeof line)) {
        char interpreter[MAX_PATH];
        const bool interpreterKnown = CommandInterpreterPath(interpreter, sizeof interpreter);
        Win32ProgramStarter system;
        CandidateStarter starter(&system, interpreterKnown ? interpreter : nullptr, words, count);
        error = StartProgram(
            name, line, length > 0 && length < sizeof searchPath ? searchPath : nullptr, &starter);
    }
    // The tunnel's line holds the password.
    ::SecureZeroMemory(line, sizeof line);
    return error;
}

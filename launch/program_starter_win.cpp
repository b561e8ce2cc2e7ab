#include "program_starter_win.h"

#include "../app/bounded_text.h"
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

int32_t StartSearchedProgram(const char* name, const char* commandLine) {
    // An environment variable holds at most 32767 characters.
    static char searchPath[32768];
    DWORD length = ::GetEnvironmentVariableA("PATH", searchPath, sizeof searchPath);
    Win32ProgramStarter starter;
    return StartProgram(name, commandLine,
                        length > 0 && length < sizeof searchPath ? searchPath : nullptr, &starter);
}

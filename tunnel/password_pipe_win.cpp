#include "password_pipe_win.h"

#include "../app/bounded_text.h"
#include "../launch/ok_sequence.h"

#include <ntsecapi.h>
#include <string.h>

namespace {

// Waits for an overlapped operation on the pipe until it completes, the
// client ends, the time is up or the user stops the launch (*stopped); an
// operation not complete by then is cancelled. True when it completed.
bool Finish(HANDLE pipe, OVERLAPPED* overlapped, HANDLE client, DWORD deadline, HandleWait* wait,
            WaitEnd* stopped) {
    const DWORD now = ::GetTickCount();
    const DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
    HANDLE waits[2] = {overlapped->hEvent, client};
    const DWORD count = client != nullptr ? 2 : 1;
    DWORD signalled = count;
    *stopped = wait->WaitFor(waits, count, left, &signalled);
    DWORD done = 0;
    if (*stopped != kWaitDone || signalled != 0) {
        ::CancelIo(pipe);
        // The cancelled operation still reports its end: wait for that, so that
        // nothing writes into the structures once they are gone.
        ::GetOverlappedResult(pipe, overlapped, &done, TRUE);
        return false;
    }
    return ::GetOverlappedResult(pipe, overlapped, &done, FALSE) != FALSE;
}

} // namespace

bool PasswordPipe::Create(const char* name) {
    Close();
    // Only a name that no pipe has. FILE_FLAG_FIRST_PIPE_INSTANCE below says
    // so to Windows, closing the gap after this test; Wine 8 ignores the flag
    // and adds an instance to a pipe that exists, so the name is tested first:
    // a pipe of that name answers, whether or not it waits for a client.
    if (::WaitNamedPipeA(name, NMPWAIT_NOWAIT) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    union {
        TOKEN_USER user;
        char bytes[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    } owner;
    DWORD length = 0;
    const bool known =
        ::GetTokenInformation(token, TokenUser, &owner, sizeof owner, &length) != FALSE;
    ::CloseHandle(token);
    union {
        ACL acl;
        char bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } dacl;
    SECURITY_DESCRIPTOR descriptor;
    if (!known || !::InitializeAcl(&dacl.acl, sizeof dacl, ACL_REVISION) ||
        !::AddAccessAllowedAce(&dacl.acl, ACL_REVISION, GENERIC_ALL, owner.user.User.Sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, &dacl.acl, FALSE))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    m_pipe = ::CreateNamedPipeA(
        name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPasswordUtf8Size + 1, 0, 0,
        &attributes);
    return m_pipe != INVALID_HANDLE_VALUE;
}

void PasswordPipe::SetClient(HANDLE process, DWORD processId) {
    m_client = process;
    m_clientId = processId;
}

WaitEnd PasswordPipe::Serve(const char* password, uint32_t milliseconds, HandleWait* wait) {
    const DWORD deadline = ::GetTickCount() + milliseconds;
    WaitEnd stopped = kWaitDone;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_pipe == INVALID_HANDLE_VALUE || overlapped.hEvent == nullptr) {
        Close();
        if (overlapped.hEvent != nullptr)
            ::CloseHandle(overlapped.hEvent);
        return kWaitDone;
    }
    bool connected = ::ConnectNamedPipe(m_pipe, &overlapped) != FALSE;
    if (!connected) {
        const DWORD error = ::GetLastError();
        connected = error == ERROR_PIPE_CONNECTED ||
                    (error == ERROR_IO_PENDING &&
                     Finish(m_pipe, &overlapped, m_client, deadline, wait, &stopped));
    }
    // Only the client just started: another program that came first gets nothing.
    ULONG clientId = 0;
    if (connected && ::GetNamedPipeClientProcessId(m_pipe, &clientId) && clientId == m_clientId) {
        char line[kPasswordUtf8Size + 1];
        BoundedText text(line, sizeof line);
        text.Append(password).AppendChar('\n');
        ::ResetEvent(overlapped.hEvent);
        DWORD written = 0;
        if (!::WriteFile(m_pipe, line, static_cast<DWORD>(text.Length()), &written, &overlapped) &&
            ::GetLastError() == ERROR_IO_PENDING)
            Finish(m_pipe, &overlapped, m_client, deadline, wait, &stopped);
        WipeText(line, sizeof line);
    }
    // Closed rather than disconnected: what was written stays for the client to read.
    Close();
    ::CloseHandle(overlapped.hEvent);
    return stopped;
}

void PasswordPipe::Close() {
    if (m_pipe != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_pipe);
    m_pipe = INVALID_HANDLE_VALUE;
}

bool DrawSystemRandom(uint8_t* bytes, int count) {
    return RtlGenRandom(bytes, static_cast<ULONG>(count)) != FALSE;
}

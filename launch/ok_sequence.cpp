#include "ok_sequence.h"

#include "../app/bounded_text.h"
#include "../app/decimal.h"
#include "../tunnel/live_tunnel.h"
#include "../tunnel/local_port.h"
#include "../tunnel/tunnel_words.h"
#include "crt_errno.h"
#include "crt_random.h"
#include "utf8_text.h"
#include "viewer_words.h"

namespace {

// Room for the longest message, "Error starting Plink: " and the refusal of a
// password that a command line cannot carry.
const size_t kMessageSize = 128;

void ShowStartError(OkWindow* window, const char* prefix, int32_t error) {
    char message[kMessageSize];
    BoundedText(message, sizeof message).Append(prefix).Append(SpawnErrorMessage(error));
    window->ShowStartError(message);
}

// The sleep between the starts: the sleep time, and for a piped client the
// handover as well, which may go on past the sleep time up to the limit; the
// password is wiped as soon as the pipe is closed. A tunnel that ends cuts it
// short, and so does the user.
WaitEnd SleepForTunnel(OkSystem* system, TunnelSteps* tunnel, uint32_t pressed, uint32_t sleepMs,
                       char* password, size_t size, bool piped) {
    if (!piped)
        return tunnel->Wait(sleepMs);
    const uint32_t started = system->Milliseconds();
    const uint32_t sincePress = started - pressed;
    const uint32_t toLimit = sincePress < kHandoverLimitMs ? kHandoverLimitMs - sincePress : 0;
    const WaitEnd served = tunnel->ServePassword(password, sleepMs > toLimit ? sleepMs : toLimit);
    WipeText(password, size);
    if (served != kWaitDone)
        return served;
    const uint32_t took = system->Milliseconds() - started;
    return tunnel->Wait(took < sleepMs ? sleepMs - took : 0);
}

// The end of a launch whose tunnel runs without a viewer: the tunnel first,
// then the window as it was, then the message (when there is one).
void EndLaunch(OkWindow* window, TunnelSteps* tunnel, const char* message) {
    tunnel->EndTunnel();
    window->EndWaiting();
    if (message != nullptr)
        window->ShowStartError(message);
}

OkOutcome Stopped(OkWindow* window, TunnelSteps* tunnel, bool closed) {
    EndLaunch(window, tunnel, nullptr);
    return closed ? kOkClosed : kOkCancelled;
}

} // namespace

OkOutcome RunOkCommand(OkWindow* window, OkSystem* system, TunnelSteps* tunnel, const char* address,
                       const char* port, int32_t* sleepTime, int32_t* tightVnc) {
    const uint32_t pressed = system->Milliseconds();
    // Seeded at every Ok: two launches within one second draw the same ports,
    // and the second, finding the first one's claim or tunnel there, takes the next.
    int32_t localPort = 0;
    if (!DrawFreeLocalPort(tunnel, system->CurrentSeconds(), &localPort)) {
        ShowStartError(window, "Error starting Plink: ", kRefusedNoFreePort);
        return kOkOver;
    }

    char userName[kFieldReadSize];
    window->ReadUserName(userName, kFieldReadSize);
    // The password as typed, in UTF-16: the pipe takes it as UTF-8, a command
    // line in the ANSI code page, where that can hold it.
    uint16_t typed[kFieldReadSize];
    window->ReadPassword(typed, kFieldReadSize);
    FieldTextLength(typed, kFieldReadSize);
    char password[kPasswordUtf8Size];
    char ansiPassword[kPasswordAnsiSize];
    const bool whole = Utf16ToUtf8(typed, password, sizeof password);
    const bool ansi = whole && system->ToAnsiText(typed, ansiPassword, sizeof ansiPassword);
    WipeWideText(typed, kFieldReadSize);
    if (!whole) {
        ShowStartError(window, "Error starting Plink: ", kRefusedPasswordUnpaired);
        return kOkOver;
    }

    uint8_t bits[kPasswordPipeBytes];
    char pipeName[kPasswordPipeNameSize];
    const bool named = system->DrawRandom(bits, kPasswordPipeBytes);
    FormatPasswordPipeName(bits, pipeName, sizeof pipeName);

    const TunnelRequest request = {userName,  ansi ? ansiPassword : nullptr, address, port,
                                   localPort, named ? pipeName : nullptr,    false};
    bool piped = false;
    int32_t error = tunnel->StartTunnel(request, &piped);
    // The password travels only on the tunnel's command line, or through its
    // pipe (served during the sleep, and wiped after it); no copy stays behind.
    WipeText(ansiPassword, sizeof ansiPassword);
    if (!piped)
        WipeText(password, sizeof password);
    if (error != kCrtNoError) {
        ShowStartError(window, "Error starting Plink: ", error);
        return kOkOver;
    }

    char sleepText[kFieldReadSize];
    window->ReadSleepTime(sleepText, kFieldReadSize);
    *sleepTime = DecimalValue(sleepText);
    window->BeginWaiting();
    // The least time the tunnel gets; a negative time waits not at all.
    const WaitEnd slept = SleepForTunnel(system, tunnel, pressed,
                                         *sleepTime > 0 ? static_cast<uint32_t>(*sleepTime) : 0,
                                         password, sizeof password, piped);
    if (slept == kWaitCancelled || slept == kWaitClosed)
        return Stopped(window, tunnel, slept == kWaitClosed);
    uint32_t status = 0;
    char message[kMessageSize];
    switch (WaitForLiveTunnel(tunnel, system, localPort, pressed, &status)) {
    case kTunnelCancelled:
        return Stopped(window, tunnel, false);
    case kTunnelClosed:
        return Stopped(window, tunnel, true);
    case kTunnelEnded:
        BoundedText(message, sizeof message)
            .Append("Error starting Plink: ")
            .Append(SpawnErrorMessage(kTunnelEndedEarly))
            .Append(" (exit status ")
            .AppendDecimal(static_cast<int32_t>(status))
            .AppendChar(')');
        EndLaunch(window, tunnel, message);
        return kOkOver;
    case kTunnelForeign:
        BoundedText(message, sizeof message)
            .Append("Error starting Plink: ")
            .Append(SpawnErrorMessage(kRefusedForeignListener));
        EndLaunch(window, tunnel, message);
        return kOkOver;
    default:
        break;
    }

    *tightVnc = window->TightVncSelected() ? 1 : 0;
    system->RecordViewerFamily(*tightVnc != 0);

    ViewerWords viewerWords;
    ComposeViewerWords(ViewerNumber(localPort, *tightVnc != 0), &viewerWords);
    error = system->StartProgram(kViewerProgram, viewerWords.list, kViewerWordCount);
    if (error == kCrtNoError) {
        system->EndProcess();
        return kOkOver;
    }
    BoundedText(message, sizeof message)
        .Append("Error starting VNC: ")
        .Append(SpawnErrorMessage(error));
    EndLaunch(window, tunnel, message);
    return kOkOver;
}

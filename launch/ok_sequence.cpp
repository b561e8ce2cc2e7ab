#include "ok_sequence.h"

#include "../app/bounded_text.h"
#include "../app/decimal.h"
#include "crt_errno.h"
#include "crt_random.h"
#include "launch_commands.h"
#include "live_tunnel.h"
#include "utf8_text.h"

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
// password is wiped as soon as the pipe is closed.
void SleepForTunnel(OkSystem* system, uint32_t pressed, uint32_t sleepMs, char* password,
                    size_t size, bool piped) {
    if (!piped) {
        system->Wait(sleepMs);
        return;
    }
    const uint32_t started = system->Milliseconds();
    const uint32_t sincePress = started - pressed;
    const uint32_t toLimit = sincePress < kHandoverLimitMs ? kHandoverLimitMs - sincePress : 0;
    system->ServePassword(password, sleepMs > toLimit ? sleepMs : toLimit);
    WipeText(password, size);
    const uint32_t served = system->Milliseconds() - started;
    system->Wait(served < sleepMs ? sleepMs - served : 0);
}

} // namespace

void RunOkCommand(OkWindow* window, OkSystem* system, const char* address, const char* port,
                  int32_t* sleepTime, int32_t* tightVnc) {
    const uint32_t pressed = system->Milliseconds();
    // Seeded at every Ok: two launches within one second draw the same ports,
    // and the second, finding the first one's tunnel there, takes the next.
    int32_t localPort = 0;
    if (!DrawFreeLocalPort(system, system->CurrentSeconds(), &localPort)) {
        ShowStartError(window, "Error starting Plink: ", kRefusedNoFreePort);
        return;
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
        return;
    }

    uint8_t bits[kPasswordPipeBytes];
    char pipeName[kPasswordPipeNameSize];
    const bool named = system->DrawRandom(bits, kPasswordPipeBytes);
    FormatPasswordPipeName(bits, pipeName, sizeof pipeName);

    const TunnelRequest tunnel = {userName,  ansi ? ansiPassword : nullptr, address, port,
                                  localPort, named ? pipeName : nullptr,    false};
    bool piped = false;
    int32_t error = system->StartTunnel(tunnel, &piped);
    // The password travels only on the tunnel's command line, or through its
    // pipe (served during the sleep, and wiped after it); no copy stays behind.
    WipeText(ansiPassword, sizeof ansiPassword);
    if (!piped)
        WipeText(password, sizeof password);
    if (error != kCrtNoError) {
        ShowStartError(window, "Error starting Plink: ", error);
        return;
    }

    char sleepText[kFieldReadSize];
    window->ReadSleepTime(sleepText, kFieldReadSize);
    *sleepTime = DecimalValue(sleepText);
    // The least time the tunnel gets; a negative time waits not at all.
    SleepForTunnel(system, pressed, *sleepTime > 0 ? static_cast<uint32_t>(*sleepTime) : 0,
                   password, sizeof password, piped);
    uint32_t status = 0;
    if (WaitForLiveTunnel(system, localPort, pressed, &status) == kTunnelEnded) {
        char message[kMessageSize];
        BoundedText(message, sizeof message)
            .Append("Error starting Plink: ")
            .Append(SpawnErrorMessage(kTunnelEndedEarly))
            .Append(" (exit status ")
            .AppendDecimal(static_cast<int32_t>(status))
            .AppendChar(')');
        window->ShowStartError(message);
        return;
    }

    *tightVnc = window->TightVncSelected() ? 1 : 0;
    system->RecordViewerFamily(*tightVnc != 0);

    ViewerWords viewerWords;
    ComposeViewerWords(ViewerNumber(localPort, *tightVnc != 0), &viewerWords);
    error = system->StartProgram(kViewerProgram, viewerWords.list, kViewerWordCount);
    if (error == kCrtNoError) {
        system->EndProcess();
        return;
    }
    ShowStartError(window, "Error starting VNC: ", error);
}

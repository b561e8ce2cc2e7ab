#include "ok_sequence.h"

#include "../app/bounded_text.h"
#include "../app/decimal.h"
#include "crt_errno.h"
#include "crt_random.h"
#include "launch_commands.h"

namespace {

void ShowStartError(OkSteps* steps, const char* prefix, int32_t error) {
    char message[100];
    BoundedText(message, sizeof message).Append(prefix).Append(SpawnErrorMessage(error));
    steps->ShowStartError(message);
}

} // namespace

void RunOkCommand(OkSteps* steps, const char* address, const char* port, int32_t* sleepTime,
                  int32_t* tightVnc) {
    // Seeded at every Ok: two launches within one second use the same port.
    const int32_t localPort = DrawLocalPort(steps->CurrentSeconds());

    char userName[kFieldReadSize];
    steps->ReadUserName(userName, kFieldReadSize);
    char password[kFieldReadSize];
    steps->ReadPassword(password, kFieldReadSize);

    TunnelWords tunnelWords;
    const TunnelRequest tunnel = {userName, password, address, port, localPort};
    int32_t error = ComposeTunnelWords(tunnel, &tunnelWords)
                        ? steps->StartProgram(kTunnelProgram, tunnelWords.list, kTunnelWordCount)
                        : kCrtE2BIG;
    // The password travels only on the tunnel's command line; no copy stays behind.
    WipeText(password, sizeof password);
    if (error != kCrtNoError) {
        ShowStartError(steps, "Error starting Plink: ", error);
        return;
    }

    char sleepText[kFieldReadSize];
    steps->ReadSleepTime(sleepText, kFieldReadSize);
    *sleepTime = DecimalValue(sleepText);
    // The tunnel's only time to come up; a negative time waits not at all.
    steps->Wait(*sleepTime > 0 ? static_cast<uint32_t>(*sleepTime) : 0);

    *tightVnc = steps->TightVncSelected() ? 1 : 0;
    steps->RecordViewerFamily(*tightVnc != 0);

    ViewerWords viewerWords;
    ComposeViewerWords(ViewerNumber(localPort, *tightVnc != 0), &viewerWords);
    error = steps->StartProgram(kViewerProgram, viewerWords.list, kViewerWordCount);
    if (error == kCrtNoError) {
        steps->EndProcess();
        return;
    }
    ShowStartError(steps, "Error starting VNC: ", error);
}

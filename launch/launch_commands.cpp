#include "launch_commands.h"

#include "../app/bounded_text.h"
#include "command_line.h"

const char kTunnelProgram[] = "plink";
const char kViewerProgram[] = "vncviewer.exe";

bool BuildTunnelCommandLine(const TunnelRequest& request, char* line, size_t size) {
    char login[128];
    BoundedText loginText(login, sizeof login);
    loginText.Append(request.userName).AppendChar('@').Append(request.address);

    char forward[64];
    BoundedText forwardText(forward, sizeof forward);
    forwardText.AppendDecimal(request.localPort)
        .AppendChar(':')
        .Append(request.address)
        .AppendChar(':')
        .Append(request.port);
    if (loginText.Truncated() || forwardText.Truncated())
        return false;

    const char* const words[] = {kTunnelProgram,   "-2", login,  "-pw",
                                 request.password, "-L", forward};
    return JoinCommandWords(words, sizeof words / sizeof words[0], line, size);
}

bool BuildViewerCommandLine(int32_t viewerNumber, char* line, size_t size) {
    char target[32];
    BoundedText targetText(target, sizeof target);
    targetText.Append("localhost:").AppendDecimal(viewerNumber);
    const char* const words[] = {kViewerProgram, target};
    return JoinCommandWords(words, 2, line, size);
}

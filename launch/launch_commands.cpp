#include "launch_commands.h"

#include "../app/bounded_text.h"
#include "command_line.h"

const char kTunnelProgram[] = "plink";
const char kViewerProgram[] = "vncviewer.exe";

bool ComposeTunnelWords(const TunnelRequest& request, TunnelWords* words) {
    BoundedText loginText(words->login, sizeof words->login);
    loginText.Append(request.userName).AppendChar('@').Append(request.address);

    BoundedText forwardText(words->forward, sizeof words->forward);
    forwardText.AppendDecimal(request.localPort)
        .AppendChar(':')
        .Append(request.address)
        .AppendChar(':')
        .Append(request.port);

    const char* const list[kTunnelWordCount] = {kTunnelProgram,   "-2", words->login,  "-pw",
                                                request.password, "-L", words->forward};
    for (int i = 0; i < kTunnelWordCount; ++i)
        words->list[i] = list[i];
    return !loginText.Truncated() && !forwardText.Truncated();
}

bool BuildTunnelCommandLine(const TunnelRequest& request, char* line, size_t size) {
    TunnelWords words;
    if (!ComposeTunnelWords(request, &words))
        return false;
    return JoinCommandWords(words.list, kTunnelWordCount, line, size);
}

void ComposeViewerWords(int32_t viewerNumber, ViewerWords* words) {
    BoundedText(words->target, sizeof words->target)
        .Append("localhost:")
        .AppendDecimal(viewerNumber);
    words->list[0] = kViewerProgram;
    words->list[1] = words->target;
}

bool BuildViewerCommandLine(int32_t viewerNumber, char* line, size_t size) {
    ViewerWords words;
    ComposeViewerWords(viewerNumber, &words);
    return JoinCommandWords(words.list, kViewerWordCount, line, size);
}

#include "tunnel_words.h"

#include "../app/bounded_text.h"

const char kTunnelProgram[] = "plink";

bool ComposeTunnelWords(const TunnelRequest& request, TunnelWords* words) {
    BoundedText loginText(words->login, sizeof words->login);
    loginText.Append(request.userName).AppendChar('@').Append(request.address);

    BoundedText forwardText(words->forward, sizeof words->forward);
    forwardText.AppendDecimal(request.localPort)
        .AppendChar(':')
        .Append(request.address)
        .AppendChar(':')
        .Append(request.port);

    const bool piped = request.passwordPipe != nullptr;
    int count = 0;
    words->list[count++] = kTunnelProgram;
    if (request.noAntispoof)
        words->list[count++] = "-no-antispoof";
    words->list[count++] = "-2";
    words->list[count++] = words->login;
    words->list[count++] = piped ? "-pwfile" : "-pw";
    words->list[count++] = piped ? request.passwordPipe : request.password;
    words->list[count++] = "-L";
    words->list[count++] = words->forward;
    words->count = count;
    return !loginText.Truncated() && !forwardText.Truncated();
}

bool BuildTunnelCommandLine(const TunnelRequest& request, char* line, size_t size) {
    TunnelWords words;
    if (!ComposeTunnelWords(request, &words))
        return false;
    return JoinCommandWords(words.list, words.count, line, size);
}

void FormatPasswordPipeName(const uint8_t* bits, char* name, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    BoundedText text(name, size);
    text.Append("\\\\.\\pipe\\morvane-");
    for (int i = 0; i < kPasswordPipeBytes; ++i)
        text.AppendChar(kDigits[bits[i] >> 4]).AppendChar(kDigits[bits[i] & 15]);
}

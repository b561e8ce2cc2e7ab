#pragma once
#include <stddef.h>
#include <stdint.h>

#include "../launch/command_line.h"

// The tunnel's command line. It starts with the client's own name, as Windows
// programs take their first word to be it.
extern const char kTunnelProgram[];

struct TunnelRequest {
    const char* userName;
    // In the ANSI code page, for -pw; null when the code page cannot hold it.
    const char* password;
    const char* address;
    const char* port;
    int32_t localPort;
    // The pipe that the client reads its password from (-pwfile), or null:
    // the password on the command line (-pw).
    const char* passwordPipe;
    // -no-antispoof first: the client opens the tunnel after the login without
    // waiting for Return in its console.
    bool noAntispoof;
};

// The tunnel's words with room for the two composed ones; list points into
// the object itself, so it is never copied.
const int kTunnelMaxWords = 8;
struct TunnelWords {
    TunnelWords() = default;
    TunnelWords(const TunnelWords&) = delete;
    TunnelWords& operator=(const TunnelWords&) = delete;

    char login[128];
    char forward[64];
    const char* list[kTunnelMaxWords];
    int count;
};

// plink [-no-antispoof] -2 USER@ADDRESS -pw PASSWORD -L LOCALPORT:ADDRESS:PORT,
// or with -pwfile PIPE in place of -pw PASSWORD; false when a composed word does
// not fit.
bool ComposeTunnelWords(const TunnelRequest& request, TunnelWords* words);

// The same words joined for the C run-time's reading.
bool BuildTunnelCommandLine(const TunnelRequest& request, char* line, size_t size);

// The password pipe's name for 128 bits from the system's random source:
// \\.\pipe\morvane- and 32 lower-case hexadecimal digits.
const size_t kPasswordPipeNameSize = 64;
const int kPasswordPipeBytes = 16;
void FormatPasswordPipeName(const uint8_t* bits, char* name, size_t size);

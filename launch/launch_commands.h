#pragma once
#include <stddef.h>
#include <stdint.h>

// The command lines of one launch. The tunnel line starts with the client's
// own name, as Windows programs take their first word to be it.
const size_t kCommandLineSize = 1024;
extern const char kTunnelProgram[];
extern const char kViewerProgram[];

struct TunnelRequest {
    const char* userName;
    const char* password;
    const char* address;
    const char* port;
    int32_t localPort;
};

// plink -2 USER@ADDRESS -pw PASSWORD -L LOCALPORT:ADDRESS:PORT
bool BuildTunnelCommandLine(const TunnelRequest& request, char* line, size_t size);

// vncviewer.exe localhost:NUMBER
bool BuildViewerCommandLine(int32_t viewerNumber, char* line, size_t size);

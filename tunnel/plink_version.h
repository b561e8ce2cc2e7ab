#pragma once
#include <stddef.h>
#include <stdint.h>

// Which tunnel clients get which words. PuTTY's plink stops after the login,
// when it runs in a console, until Return is pressed there (its guard against
// a server that fakes prompts), from release 0.71 on, which also brings
// `-no-antispoof` to turn that off. It reads `-pwfile FILE` from release 0.77
// on: the first line of the file, opened with fopen, so a named pipe that the
// launcher serves once will do. Every other client keeps `-pw PASSWORD` on its
// command line and gets no word it may not know.

// What a program's version resource (the VS_VERSIONINFO block, as a Windows
// image carries it in its resource of type RT_VERSION) says about it.
struct ProgramVersion {
    bool fixedInfo = false;     // a VS_FIXEDFILEINFO with its signature
    uint32_t fileVersionMs = 0; // major << 16 | minor
    uint32_t fileVersionLs = 0;
    bool puttySuite = false; // ProductName "PuTTY suite"
    bool plinkName = false;  // InternalName "Plink"
};

// Reads the block; false when it is not one (too short, lengths that leave it).
// The names are taken from the first string table.
bool ReadProgramVersion(const uint8_t* block, size_t size, ProgramVersion* version);

enum TunnelClientKind {
    kClientPlain,        // -pw PASSWORD
    kClientNoAntispoof,  // PuTTY's plink 0.71 to 0.76: -no-antispoof, -pw PASSWORD
    kClientPasswordPipe, // PuTTY's plink 0.77 on: -no-antispoof, -pwfile PIPE
};

// The kind of the candidate at path: PuTTY's plink when its name ends in ".exe"
// (a .com, a batch wrapper and anything else are plain) and its version block,
// null when it has none, names PuTTY's plink; then by its release.
TunnelClientKind TunnelClientKindOf(const char* path, const uint8_t* versionBlock, size_t size);

// Whether the candidate gets `-pwfile PIPE` in place of `-pw PASSWORD`.
bool ReadsPasswordFromPipe(const char* path, const uint8_t* versionBlock, size_t size);

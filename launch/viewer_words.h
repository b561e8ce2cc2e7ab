#pragma once
#include <stddef.h>
#include <stdint.h>

// The viewer's command line: its own name, then the target on the tunnel.
extern const char kViewerProgram[];

const int kViewerWordCount = 2;
struct ViewerWords {
    ViewerWords() = default;
    ViewerWords(const ViewerWords&) = delete;
    ViewerWords& operator=(const ViewerWords&) = delete;

    char target[32];
    const char* list[kViewerWordCount];
};

// vncviewer.exe localhost:NUMBER
void ComposeViewerWords(int32_t viewerNumber, ViewerWords* words);
bool BuildViewerCommandLine(int32_t viewerNumber, char* line, size_t size);

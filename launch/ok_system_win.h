#pragma once
#include "ok_steps.h"

// The Ok command's steps on Win32: the clocks, the random source, the ANSI
// text, the viewer's start, the marker and the process's end.
class Win32OkSystem : public OkSystem {
public:
    uint32_t CurrentSeconds() override;
    uint32_t Milliseconds() override;
    bool DrawRandom(uint8_t* bytes, int count) override;
    bool ToAnsiText(const uint16_t* text, char* ansi, int size) override;
    int32_t StartProgram(const char* name, const char* const* words, int count) override;
    void RecordViewerFamily(bool tightVnc) override;
    void EndProcess() override;
};

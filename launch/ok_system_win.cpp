#include "ok_system_win.h"

#include "../app/marker_files_win.h"
#include "../app/viewer_marker.h"
#include "../tunnel/password_pipe_win.h"
#include "program_starter_win.h"

#include <windows.h>

#include <stdlib.h>
#include <time.h>

uint32_t Win32OkSystem::CurrentSeconds() {
    return static_cast<uint32_t>(time(nullptr));
}

uint32_t Win32OkSystem::Milliseconds() {
    return ::GetTickCount();
}

bool Win32OkSystem::DrawRandom(uint8_t* bytes, int count) {
    return DrawSystemRandom(bytes, count);
}

bool Win32OkSystem::ToAnsiText(const uint16_t* text, char* ansi, int size) {
    const WCHAR* wide = reinterpret_cast<const WCHAR*>(text);
    // A UTF-8 code page holds every character, and takes neither the no-best-fit
    // flag nor the question of a default character.
    if (::GetACP() == CP_UTF8)
        return ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, ansi, size, nullptr, nullptr) > 0;
    // No best fit: a character the code page lacks is refused, never turned into another.
    BOOL substituted = FALSE;
    return ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi, size, nullptr,
                                 &substituted) > 0 &&
           !substituted;
}

int32_t Win32OkSystem::StartProgram(const char* name, const char* const* words, int count) {
    return StartSearchedProgram(name, words, count);
}

void Win32OkSystem::RecordViewerFamily(bool tightVnc) {
    Win32MarkerFiles markerFiles;
    ::RecordViewerFamily(&markerFiles, tightVnc);
}

void Win32OkSystem::EndProcess() {
    exit(0);
}

#pragma once
#include "program_search.h"

// Starts found programs with CreateProcessA and never waits for them.
class Win32ProgramStarter : public ProgramStarter {
public:
    bool CanReadAttributes(const char* path) override;
    int32_t Start(const char* path, const char* commandLine) override;
};

// Searches for name in the current directory and along PATH and starts it with
// the words (its own name first): a program with them joined for the C
// run-time, a batch file through the system folder's command interpreter.
// Returns 0, the run-time error number of the failure or a refusal.
int32_t StartSearchedProgram(const char* name, const char* const* words, int count);

#pragma once
#include "program_search.h"

// Whether Windows runs path as a batch file: its name ends in ".bat" or ".cmd"
// in any letter case, also when dots or blanks follow, which Windows drops
// from a file name.
bool IsBatchFile(const char* path);

// Starts each candidate that the search has found by the rules its name calls
// for: a program directly, with the run-time's command line as given; a batch
// file through the command interpreter at interpreterPath (null when it is not
// known), with the same words written for cmd (batch_command_line.h), or not
// at all when a word cannot be carried. words are the program's own name, which
// the batch file's path stands in for, and its arguments.
class CandidateStarter : public ProgramStarter {
public:
    CandidateStarter(ProgramStarter* system, const char* interpreterPath, const char* const* words,
                     int count)
        : m_system(system), m_interpreterPath(interpreterPath), m_words(words), m_count(count) {}

    bool CanReadAttributes(const char* path) override;
    int32_t Start(const char* path, const char* commandLine) override;

private:
    ProgramStarter* m_system;
    const char* m_interpreterPath;
    const char* const* m_words;
    int m_count;
};

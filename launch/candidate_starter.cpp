#include "candidate_starter.h"

#include "../app/bounded_text.h"
#include "batch_command_line.h"
#include "crt_errno.h"
#include "command_line.h"

#include <string.h>

namespace {

bool EndsInIgnoringCase(const char* text, size_t length, const char* suffix) {
    const size_t suffixLength = strlen(suffix);
    if (length < suffixLength)
        return false;
    const char* tail = text + length - suffixLength;
    for (size_t i = 0; i < suffixLength; ++i) {
        const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] + 32) : tail[i];
        if (c != suffix[i])
            return false;
    }
    return true;
}

} // namespace

bool IsBatchFile(const char* path) {
    size_t length = strlen(path);
    while (length > 0 && (path[length - 1] == '.' || path[length - 1] == ' '))
        --length;
    return EndsInIgnoringCase(path, length, ".bat") || EndsInIgnoringCase(path, length, ".cmd");
}

bool CandidateStarter::CanReadAttributes(const char* path) {
    return m_system->CanReadAttributes(path);
}

int32_t CandidateStarter::Start(const char* path, const char* commandLine) {
    if (!IsBatchFile(path))
        return m_system->Start(path, commandLine);
    if (m_interpreterPath == nullptr)
        return kCrtENOENT;
    char line[kCommandLineSize];
    // The batch file's path stands in for the program's own name.
    const bool named = m_count > 0;
    int32_t error = BuildBatchCommandLine(path, named ? m_words + 1 : m_words,
                                          named ? m_count - 1 : 0, line, sizeof line);
    if (error == kCrtNoError)
        error = m_system->Start(m_interpreterPath, line);
    // The line holds the password.
    WipeText(line, sizeof line);
    return error;
}

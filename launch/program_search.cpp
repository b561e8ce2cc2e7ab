#include "program_search.h"

#include "../app/bounded_text.h"
#include "crt_errno.h"

#include <string.h>

namespace {

bool IsSlash(char c) {
    return c == '\\' || c == '/';
}

bool LastComponentHasExtension(const char* path) {
    const char* component = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsSlash(*p) || *p == ':')
            component = p + 1;
    }
    return strchr(component, '.') != nullptr;
}

// One attempt at a path: the extension trial, then a start of the first
// candidate found. A candidate that reaches the path limit cannot be found.
int32_t StartFirstCandidate(const char* path, const char* commandLine, ProgramStarter* starter) {
    static const char* const kExtensions[] = {".com", ".exe", ".bat", ".cmd"};
    const bool hasExtension = LastComponentHasExtension(path);
    const int candidates = hasExtension ? 1 : 4;
    for (int i = 0; i < candidates; ++i) {
        char candidate[kMaxPathLength];
        BoundedText text(candidate, sizeof candidate);
        text.Append(path);
        if (!hasExtension)
            text.Append(kExtensions[i]);
        if (text.Truncated())
            continue;
        if (starter->CanReadAttributes(candidate))
            return starter->Start(candidate, commandLine);
    }
    return kCrtENOENT;
}

} // namespace

const char* NextSearchDirectory(const char* list, char* entry, size_t size, bool* tooLong) {
    *tooLong = false;
    if (size == 0) {
        *tooLong = true;
        return nullptr;
    }
    for (;;) {
        while (*list == ';')
            ++list;
        if (*list == '\0')
            return nullptr;
        BoundedText text(entry, size);
        bool quoted = false;
        for (; *list != '\0' && (quoted || *list != ';'); ++list) {
            if (*list == '"')
                quoted = !quoted;
            else
                text.AppendChar(*list);
        }
        if (text.Truncated()) {
            *tooLong = true;
            entry[0] = '\0';
            return list;
        }
        if (text.Length() > 0)
            return list;
    }
}

int32_t StartProgram(const char* name, const char* commandLine, const char* searchPath,
                     ProgramStarter* starter) {
    char path[kMaxPathLength];
    BoundedText first(path, sizeof path);
    if (strpbrk(name, "\\/:") == nullptr)
        first.Append(".\\");
    first.Append(name);
    int32_t error =
        first.Truncated() ? kCrtENOENT : StartFirstCandidate(path, commandLine, starter);
    if (error != kCrtENOENT || strchr(name, '/') != nullptr || searchPath == nullptr)
        return error;

    char directory[kMaxPathLength];
    bool tooLong = false;
    const char* rest = searchPath;
    while ((rest = NextSearchDirectory(rest, directory, sizeof directory, &tooLong)) != nullptr) {
        if (tooLong)
            break;
        BoundedText candidate(path, sizeof path);
        candidate.Append(directory);
        if (!IsSlash(directory[strlen(directory) - 1]))
            candidate.AppendChar('\\');
        candidate.Append(name);
        if (candidate.Truncated())
            break;
        error = StartFirstCandidate(path, commandLine, starter);
        if (error == kCrtNoError)
            return error;
        const bool networkPath = IsSlash(directory[0]) && IsSlash(directory[1]);
        if (error != kCrtENOENT && !networkPath)
            return error;
    }
    return error;
}

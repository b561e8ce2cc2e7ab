#pragma once
#include <stddef.h>
#include <stdint.h>

// What the program search needs of the system.
class ProgramStarter {
public:
    virtual ~ProgramStarter() {}
    // Whether the file's attributes can be read: the only test before a start.
    virtual bool CanReadAttributes(const char* path) = 0;
    // Starts path with the command line, without waiting; returns 0 or the
    // run-time error number of the failure.
    virtual int32_t Start(const char* path, const char* commandLine) = 0;
};

const size_t kMaxPathLength = 260;

// Finds and starts a program as the C run-time's spawn-with-search does:
// the current directory first (".\" before a bare name), the extensions .com,
// .exe, .bat and .cmd tried in turn for a name without one, the first
// candidate whose attributes can be read the only one started; then, after a
// not-found and for a name without '/', every directory of searchPath (the
// value of PATH, or null) in its order. Returns 0 or the last error number.
int32_t StartProgram(const char* name, const char* commandLine, const char* searchPath,
                     ProgramStarter* starter);

// Reads the next directory of a PATH-style list into entry: empty entries are
// skipped, double quotes removed, a quoted part may hold ';'. Returns the rest
// of the list, or null when it is used up. An entry too long for the buffer is
// reported as a null buffer content and *tooLong set.
const char* NextSearchDirectory(const char* list, char* entry, size_t size, bool* tooLong);

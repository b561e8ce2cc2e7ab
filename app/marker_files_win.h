#pragma once
#include "viewer_marker.h"

// The marker's file operations on Win32: opened for reading and writing with
// no sharing, relative to the current directory, closed at once.
class Win32MarkerFiles : public MarkerFiles {
public:
    void* Open(const char* name, MarkerOpen how) override;
    void Close(void* handle) override;
    void Delete(const char* name) override;
};

#pragma once

// The remembered viewer family: an empty file "defaults.cfg" in the current
// directory means "TightVNC", its absence "UltraVNC, RealVNC". Nothing is ever
// written into it or read from it, and no failure is reported.
extern const char kMarkerFileName[];

enum class MarkerOpen { ExistingOnly, CreateAlways };

// What the marker needs of the file system: an open for reading and writing
// without sharing, its close, and a delete.
class MarkerFiles {
public:
    virtual ~MarkerFiles() {}
    // Returns a handle, or null when the file could not be opened so.
    virtual void* Open(const char* name, MarkerOpen how) = 0;
    virtual void Close(void* handle) = 0;
    virtual void Delete(const char* name) = 0;
};

// True when the marker can be opened for reading and writing without sharing.
bool IsMarkerPresent(MarkerFiles* files);

// Records a family: creates (or empties) the marker for "TightVNC", deletes it
// otherwise. Acts also when the family has not changed.
void RecordViewerFamily(MarkerFiles* files, bool tightVnc);

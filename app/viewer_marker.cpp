#include "viewer_marker.h"

const char kMarkerFileName[] = "defaults.cfg";

bool IsMarkerPresent(MarkerFiles* files) {
    void* handle = files->Open(kMarkerFileName, MarkerOpen::ExistingOnly);
    if (handle == nullptr)
        return false;
    files->Close(handle);
    return true;
}

void RecordViewerFamily(MarkerFiles* files, bool tightVnc) {
    if (!tightVnc) {
        files->Delete(kMarkerFileName);
        return;
    }
    void* handle = files->Open(kMarkerFileName, MarkerOpen::CreateAlways);
    if (handle != nullptr)
        files->Close(handle);
}

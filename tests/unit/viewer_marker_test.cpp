#include "app/viewer_marker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A directory holding at most the marker, which may refuse to open (held by
// another process, read-only, a directory) and may refuse to be deleted.
class FakeMarkerFiles : public MarkerFiles {
public:
    bool exists = false;
    bool opens = true;
    bool deletable = true;
    std::string content;
    int openHandles = 0;
    std::vector<std::string> calls;

    void* Open(const char* name, MarkerOpen how) override {
        // Logged before the outcome is known, so a failed open appears as an open without a close.
        calls.push_back(std::string(how == MarkerOpen::CreateAlways ? "create " : "open ") + name);
        if (!opens || (how == MarkerOpen::ExistingOnly && !exists))
            return nullptr;
        if (how == MarkerOpen::CreateAlways) {
            exists = true;
            content.clear();
        }
        ++openHandles;
        // The fake hands out its own address as the handle, so Close can check that it gets back
        // what Open returned.
        return this;
    }
    void Close(void* handle) override {
        EXPECT_EQ(handle, this);
        calls.push_back("close");
        --openHandles;
    }
    void Delete(const char* name) override {
        // A refused deletion is logged like a successful one, and the caller is not told.
        calls.push_back(std::string("delete ") + name);
        if (deletable)
            exists = false;
    }
};

} // namespace

TEST(ViewerMarker, PresenceMeansTightVncAndNothingIsRead) {
    FakeMarkerFiles files;
    EXPECT_FALSE(IsMarkerPresent(&files));
    files.exists = true;
    files.content = "left by someone";
    EXPECT_TRUE(IsMarkerPresent(&files));
    EXPECT_EQ(files.content, "left by someone");
    EXPECT_EQ(files.openHandles, 0) << "the marker must never stay open";
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{"open defaults.cfg", "open defaults.cfg", "close"}));
}

TEST(ViewerMarker, AMarkerThatCannotBeOpenedCountsAsAbsent) {
    FakeMarkerFiles files;
    files.exists = true;
    files.opens = false;
    EXPECT_FALSE(IsMarkerPresent(&files));
}

TEST(ViewerMarker, RecordingActsEvenWhenTheFamilyIsUnchanged) {
    FakeMarkerFiles files;
    files.exists = true;
    files.content = "stale";
    RecordViewerFamily(&files, true);
    EXPECT_TRUE(files.exists);
    EXPECT_EQ(files.content, "") << "a present marker is emptied again";
    RecordViewerFamily(&files, false);
    EXPECT_FALSE(files.exists);
    // The marker is already gone, yet the deletion is asked for again: the present state is not
    // checked first.
    RecordViewerFamily(&files, false);
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{"create defaults.cfg", "close", "delete defaults.cfg",
                                        "delete defaults.cfg"}));
    EXPECT_EQ(files.openHandles, 0);
}

TEST(ViewerMarker, FailedRecordingsLeaveTheFileAsItWas) {
    FakeMarkerFiles files;
    files.exists = true;
    files.content = "read-only";
    files.opens = false;
    files.deletable = false;
    RecordViewerFamily(&files, true);
    RecordViewerFamily(&files, false);
    EXPECT_TRUE(files.exists);
    EXPECT_EQ(files.content, "read-only");
    EXPECT_EQ(files.openHandles, 0);
}

// A tunnel client that is there but may not be read: its attributes can be
// read, so it is the candidate found, and its start fails with access
// denied, an error that is neither "not found" nor one of those the launcher
// names. File rights bind only an unprivileged user: the test runs as one
// when started as root, and fails where the rights do not hold.
#include "launch_scene.h"

#include <gtest/gtest.h>

using namespace morvane_test;

namespace {

bool CanRead(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(file);
    return true;
}

// Takes every right from the file. Windows would need an access list; under
// Wine the Unix chmod does it.
bool TakeAllRights(const std::string& path) {
    return StartUnixChmod("000", path) && WaitUntil([&] { return !CanRead(path); }, 5000);
}

TEST(LaunchAccess, UnreadableTunnelClientIsAnUnknownErrorAndEndsTheSearch) {
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    const std::string other = scene.Dir("p1");
    scene.PlaceStandin(other, "plink.exe");
    scene.SetSearchPath(other);
    const std::string locked = scene.WorkDir() + "\\plink.exe";
    // The rights come back at the end, so that the scene's directory can be removed.
    struct GiveBack {
        const std::string& path;
        ~GiveBack() {
            if (StartUnixChmod("644", path))
                WaitUntil([&] { return CanRead(path); }, 5000);
        }
    } giveBack{locked};
    ASSERT_TRUE(TakeAllRights(locked))
        << "file rights do not bind this user, or there is no chmod to take them: run this "
           "test program through tests/win/unprivileged.py";
    ASSERT_NE(::GetFileAttributesA(locked.c_str()), INVALID_FILE_ATTRIBUTES);

    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    scene.ClickOk();
    HWND box = scene.WaitForBox();
    ASSERT_NE(box, nullptr);
    ExpectStartError(scene, box, "Error starting Plink: Error Unknown");
    // Not "not found": the readable one on PATH is never tried.
    EXPECT_TRUE(scene.Records().empty());
    EXPECT_TRUE(scene.StandinProcesses().empty());
    PressOk(box);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    EXPECT_TRUE(scene.Launcher().Running());
}

} // namespace

// The place of the viewer marker "defaults.cfg" in a launcher's start directory, and what a
// test puts there: nothing, a file with or without content, read-only or not, a directory of
// that name, or a file that this test program holds open (sharing nothing, or everything).
#pragma once

#include "harness.h"

#include <windows.h>

#include <string>

namespace morvane_test {

enum class MarkerState {
    Absent,
    Empty,
    Content,
    ReadOnlyEmpty,
    ReadOnlyContent,
    Directory,
    Held,        // held open by the test program, nothing shared
    HeldSharing, // held open by the test program, reading, writing and deleting shared
};

const char* MarkerStateName(MarkerState state);
bool IsReadOnly(MarkerState state);
bool IsHeld(MarkerState state);

// Whether a file without write permission really refuses to be opened for writing here.
// Wine running as root opens it anyway, which would make the read-only cases meaningless:
// such tests run as an unprivileged user (tests/win/unprivileged.py).
bool ReadOnlyBinds();

// The clicks on the viewer choices that a test makes before the window is closed; then
// ClickChoices settles.
enum class Clicks { None, UltraReal, Tight, TightThenUltraReal, UltraRealThenTight };
void ClickChoices(const LauncherWindow& window, Clicks clicks);

class MarkerSpot {
public:
    explicit MarkerSpot(const std::string& directory);
    ~MarkerSpot() { Release(); }
    MarkerSpot(const MarkerSpot&) = delete;
    MarkerSpot& operator=(const MarkerSpot&) = delete;

    const std::string& Path() const { return m_path; }
    // Puts the state in place (a failure when it cannot) and notes the file's write time.
    void Put(MarkerState state);
    // Lets go of a held file.
    void Release();
    // What is there now is the state; a held file is let go of first.
    void Expect(MarkerState state);
    // The state is there, and a file is not written since Put.
    void ExpectUntouched(MarkerState state);

private:
    std::string m_path;
    HANDLE m_held = INVALID_HANDLE_VALUE;
    FILETIME m_written = {};
};

} // namespace morvane_test

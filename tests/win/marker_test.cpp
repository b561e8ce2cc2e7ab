// The viewer preference marker "defaults.cfg" against real files: what the launcher reads at
// start, and what Cancel records in it or leaves behind when the file cannot be opened,
// written or deleted (read-only, a directory of that name, held open by another program).
// Runs as an unprivileged user (unprivileged.py): file rights must bind the launcher.
#include "harness.h"
#include "marker_spot.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace morvane_test;

namespace {

using State = MarkerState;

constexpr char kReadOnlyUnbound[] =
    "a read-only file can be opened for writing here (Wine running as root): run this test "
    "program through tests/win/unprivileged.py";

// Every marker case: what lies at the marker's place at start, the family shown, the clicks
// before Cancel, and what Cancel leaves there.
struct MarkerCase {
    const char* name;
    State before;
    bool tightAtStart;
    Clicks clicks;
    State afterCancel;
};

MORVANE_PRINTS_NAME(MarkerCase)

const MarkerCase kMarkerCases[] = {
    // An empty marker means TightVNC; Cancel records the family selected at that moment.
    {"AbsentCancelUltraReal", State::Absent, false, Clicks::None, State::Absent},
    {"AbsentCancelTight", State::Absent, false, Clicks::Tight, State::Empty},
    {"AbsentTightThenBack", State::Absent, false, Clicks::TightThenUltraReal, State::Absent},
    {"EmptyCancelTight", State::Empty, true, Clicks::None, State::Empty},
    {"EmptyCancelUltraReal", State::Empty, true, Clicks::UltraReal, State::Absent},
    {"EmptyUltraRealThenBack", State::Empty, true, Clicks::UltraRealThenTight, State::Empty},
    // Any file counts; Cancel leaves it empty or deletes it.
    {"ContentCancelTightEmptiesIt", State::Content, true, Clicks::None, State::Empty},
    {"ContentClickedTightEmptiesIt", State::Content, true, Clicks::Tight, State::Empty},
    {"ContentCancelUltraRealDeletesIt", State::Content, true, Clicks::UltraReal, State::Absent},
    // A marker that cannot be opened for writing is read as absent, and Cancel fails silently.
    {"ReadOnlyReadAsAbsent", State::ReadOnlyEmpty, false, Clicks::None, State::ReadOnlyEmpty},
    {"ReadOnlyCancelTightFails", State::ReadOnlyContent, false, Clicks::Tight,
     State::ReadOnlyContent},
    {"ReadOnlyCancelUltraRealFails", State::ReadOnlyContent, false, Clicks::UltraReal,
     State::ReadOnlyContent},
    {"DirectoryReadAsAbsent", State::Directory, false, Clicks::None, State::Directory},
    {"DirectoryCancelTightFails", State::Directory, false, Clicks::Tight, State::Directory},
    // The launcher asks for the file without sharing, which an open handle refuses even when
    // it shares everything.
    {"HeldCancelTightFails", State::Held, false, Clicks::Tight, State::Held},
    {"HeldCancelUltraRealFails", State::Held, false, Clicks::UltraReal, State::Held},
    {"SharingHolderCancelTightFails", State::HeldSharing, false, Clicks::Tight, State::HeldSharing},
};

class MarkerFile : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerFile, IsReadAtStartAndRecordedByCancel) {
    const MarkerCase& c = GetParam();
    if (IsReadOnly(c.before)) {
        ASSERT_TRUE(ReadOnlyBinds()) << kReadOnlyUnbound;
    }
    TempDir dir;
    MarkerSpot marker(dir.Path());
    marker.Put(c.before);
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    EXPECT_EQ(CheckOf(window.TightChoice()), c.tightAtStart ? BST_CHECKED : BST_UNCHECKED);
    EXPECT_EQ(CheckOf(window.UltraRealChoice()), c.tightAtStart ? BST_UNCHECKED : BST_CHECKED);
    ClickChoices(window, c.clicks);
    // Neither reading the marker nor the clicks change it, content included (a held file is
    // looked at once it is let go of).
    if (!IsHeld(c.before))
        marker.ExpectUntouched(c.before);
    window.ClickCancel();
    // A failed recording shows no message: the launcher ends at once.
    EXPECT_EQ(window.WaitForExit(), 0u) << window.Describe();
    EXPECT_FALSE(::IsWindow(window.Frame()));
    marker.Expect(c.afterCancel);
}

INSTANTIATE_TEST_SUITE_P(Marker, MarkerFile, ::testing::ValuesIn(kMarkerCases),
                         morvane_cases::ByName());

// A read-only marker stays read as absent on every later start, whatever Cancel chose.
TEST(ReadOnlyMarker, StaysReadAsAbsent) {
    ASSERT_TRUE(ReadOnlyBinds()) << kReadOnlyUnbound;
    TempDir dir;
    MarkerSpot marker(dir.Path());
    marker.Put(State::ReadOnlyEmpty);
    for (int run = 0; run < 2; ++run) {
        LauncherWindow window;
        ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
        EXPECT_EQ(CheckOf(window.UltraRealChoice()), BST_CHECKED) << "run " << run;
        ClickChoices(window, Clicks::Tight);
        window.ClickCancel();
        EXPECT_EQ(window.WaitForExit(), 0u);
        marker.ExpectUntouched(State::ReadOnlyEmpty);
    }
}

// Once the other program lets go, the marker is the launcher's again.
TEST(HeldMarkerReleased, IsReadAsPresentAgain) {
    TempDir dir;
    MarkerSpot marker(dir.Path());
    marker.Put(State::Held);
    marker.Release();
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    EXPECT_EQ(CheckOf(window.TightChoice()), BST_CHECKED);
    window.ClickCancel();
    EXPECT_EQ(window.WaitForExit(), 0u);
    marker.Expect(State::Empty);
}

// A start directory in which nothing can be written: its marker is read as absent, and
// neither recording changes it. As root, unprivileged.py prepares one that root owns
// (MORVANE_UNWRITABLE_DIR); otherwise the test takes the write right from a directory of its
// own, and gives it back. The marker has content, which recording Tight would empty and
// recording UltraReal would delete; unprivileged.py writes the same.
constexpr char kUnwritableMarkerContent[] = "left by someone\r\n";

bool RefusesNewFiles(const std::string& dir) {
    const std::string probe = dir + "\\probe";
    HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    ::CloseHandle(file);
    ::DeleteFileA(probe.c_str());
    return false;
}

bool CanWrite(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(file);
    return true;
}

struct UnwritableCase {
    const char* name;
    Clicks clicks;
};

MORVANE_PRINTS_NAME(UnwritableCase)

const UnwritableCase kUnwritableCases[] = {
    {"CancelUltraReal", Clicks::None},
    {"CancelTight", Clicks::Tight},
};

class UnwritableDirectory : public ::testing::TestWithParam<UnwritableCase> {
protected:
    void TearDown() override {
        if (!m_own.empty()) {
            // Writable again, so that the directory can be removed with the rest.
            EXPECT_TRUE(StartUnixChmod("755", m_own));
            EXPECT_TRUE(WaitUntil([&] { return !RefusesNewFiles(m_own); }, 5000)) << m_own;
        }
    }
    std::string Prepare() {
        const char* unix = std::getenv("MORVANE_UNWRITABLE_DIR");
        if (unix != nullptr && *unix != '\0')
            return ToWindowsPath(unix);
        // As there: neither the directory nor its marker may be written.
        const std::string dir = m_root.Sub("unwritable");
        const std::string marker = dir + "\\defaults.cfg";
        WriteWholeFile(marker, kUnwritableMarkerContent);
        m_own = dir;
        EXPECT_TRUE(StartUnixChmod("444", marker) && StartUnixChmod("555", dir))
            << "no chmod to take the write rights";
        WaitUntil([&] { return RefusesNewFiles(dir) && !CanWrite(marker); }, 5000);
        return dir;
    }

    TempDir m_root;
    std::string m_own;
};

TEST_P(UnwritableDirectory, MarkerReadAsAbsentAndKept) {
    const std::string dir = Prepare();
    const std::string marker = dir + "\\defaults.cfg";
    ASSERT_TRUE(FileExists(marker)) << marker;
    ASSERT_TRUE(RefusesNewFiles(dir))
        << dir << " can be written here (Wine running as root): run this test program through "
        << "tests/win/unprivileged.py";
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir));
    EXPECT_EQ(CheckOf(window.UltraRealChoice()), BST_CHECKED);
    EXPECT_EQ(CheckOf(window.TightChoice()), BST_UNCHECKED);
    ClickChoices(window, GetParam().clicks);
    window.ClickCancel();
    EXPECT_EQ(window.WaitForExit(), 0u);
    ASSERT_TRUE(FileExists(marker));
    EXPECT_EQ(ReadWholeFile(marker), kUnwritableMarkerContent);
}

INSTANTIATE_TEST_SUITE_P(Marker, UnwritableDirectory, ::testing::ValuesIn(kUnwritableCases),
                         morvane_cases::ByName());

// Only the start directory counts, not the one that holds the program.
TEST(MarkerPlace, IsTheStartDirectoryOnly) {
    TempDir programDir;
    TempDir elsewhere;
    const std::string program = CopyLauncherTo(programDir.Path());
    WriteWholeFile(programDir.File("defaults.cfg"), "");

    auto startIn = [&](const std::string& directory, bool tightExpected) {
        LauncherWindow window;
        window.StartCopy(program, "10.0.0.5:2", directory);
        ASSERT_TRUE(window.WaitForFrame());
        EXPECT_EQ(CheckOf(window.TightChoice()), tightExpected ? BST_CHECKED : BST_UNCHECKED)
            << "started in " << directory;
        window.CloseAndExpectEnd();
    };
    startIn(elsewhere.Path(), false);
    startIn(programDir.Path(), true);

    // Each directory keeps its own preference.
    WriteWholeFile(elsewhere.File("defaults.cfg"), "");
    ::DeleteFileA(programDir.File("defaults.cfg").c_str());
    startIn(elsewhere.Path(), true);
    startIn(programDir.Path(), false);
}

// Cancel records in the start directory, not beside the program.
TEST(MarkerPlace, CancelRecordsInTheStartDirectory) {
    TempDir programDir;
    TempDir start;
    const std::string program = CopyLauncherTo(programDir.Path());
    LauncherWindow window;
    window.StartCopy(program, "10.0.0.5:2", start.Path());
    ASSERT_TRUE(window.WaitForFrame());
    ClickChoices(window, Clicks::Tight);
    window.ClickCancel();
    EXPECT_EQ(window.WaitForExit(), 0u);
    EXPECT_TRUE(FileExists(start.File("defaults.cfg")));
    EXPECT_FALSE(PathExists(programDir.File("defaults.cfg")));
}

} // namespace

// The viewer preference marker "defaults.cfg" against real files: what the launcher reads at
// start, and what Cancel leaves behind when the file cannot be opened, written or deleted.
// Runs as an unprivileged user (as-unprivileged.sh): file rights must bind the launcher.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace morvane_test;

namespace {

constexpr int kIdCancel = 200;

// What is at the marker's place.
enum class Kind { Absent, Empty, Content, ReadOnlyEmpty, ReadOnlyContent, Directory };

const char kContent[] = "not ours";

bool IsReadOnly(Kind kind) {
    return kind == Kind::ReadOnlyEmpty || kind == Kind::ReadOnlyContent;
}

void Put(const std::string& path, Kind kind) {
    switch (kind) {
    case Kind::Absent:
        return;
    case Kind::Directory:
        ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));
        return;
    case Kind::Empty:
    case Kind::ReadOnlyEmpty:
        WriteWholeFile(path, "");
        break;
    case Kind::Content:
    case Kind::ReadOnlyContent:
        WriteWholeFile(path, kContent);
        break;
    }
    if (IsReadOnly(kind)) {
        ASSERT_TRUE(SetReadOnly(path, true));
    }
}

void ExpectKind(const std::string& path, Kind kind) {
    switch (kind) {
    case Kind::Absent:
        EXPECT_FALSE(PathExists(path));
        return;
    case Kind::Directory:
        EXPECT_TRUE(DirectoryExists(path));
        return;
    default:
        break;
    }
    ASSERT_TRUE(FileExists(path));
    const bool empty = kind == Kind::Empty || kind == Kind::ReadOnlyEmpty;
    EXPECT_EQ(ReadWholeFile(path), empty ? "" : kContent);
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, IsReadOnly(kind));
}

// Whether a file without write permission really refuses to be opened for writing here.
// Wine running as root opens it anyway, which would make the read-only cases meaningless.
bool ReadOnlyBinds() {
    TempDir dir;
    const std::string path = dir.File("probe");
    WriteWholeFile(path, "");
    SetReadOnly(path, true);
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    ::CloseHandle(file);
    return false;
}

constexpr char kReadOnlySkip[] =
    "a read-only file can be opened for writing here (Wine running as root): run this test "
    "program through tests/win/as-unprivileged.sh";

enum class Choice { None, UltraReal, Tight };

struct MarkerCase {
    const char* name;
    Kind before;
    bool tightAtStart;
    Choice click;
    Kind afterCancel;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

class MarkerFile : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerFile, IsReadAtStartAndRecordedByCancel) {
    const MarkerCase& c = GetParam();
    if (IsReadOnly(c.before) && !ReadOnlyBinds())
        GTEST_SKIP() << kReadOnlySkip;
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    Put(marker, c.before);
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    EXPECT_EQ(CheckOf(window.TightChoice()), c.tightAtStart ? BST_CHECKED : BST_UNCHECKED);
    EXPECT_EQ(CheckOf(window.UltraRealChoice()), c.tightAtStart ? BST_UNCHECKED : BST_CHECKED);
    // Reading the marker changes nothing, content included.
    ExpectKind(marker, c.before);

    if (c.click != Choice::None) {
        Click(c.click == Choice::Tight ? window.TightChoice() : window.UltraRealChoice());
        window.Settle();
    }
    Click(window.Control(kIdCancel));
    // A failed recording shows no message: the launcher ends at once.
    EXPECT_EQ(window.Process().WaitForExit(), 0u) << window.Process().Describe();
    ExpectKind(marker, c.afterCancel);
}

const MarkerCase kMarkerCases[] = {
    {"AbsentCancelUltraReal", Kind::Absent, false, Choice::None, Kind::Absent},
    {"AbsentCancelTight", Kind::Absent, false, Choice::Tight, Kind::Empty},
    {"EmptyCancelTight", Kind::Empty, true, Choice::None, Kind::Empty},
    {"EmptyCancelUltraReal", Kind::Empty, true, Choice::UltraReal, Kind::Absent},
    {"ContentCancelTightEmptiesIt", Kind::Content, true, Choice::None, Kind::Empty},
    {"ContentCancelUltraRealDeletesIt", Kind::Content, true, Choice::UltraReal, Kind::Absent},
    {"ReadOnlyReadAsAbsent", Kind::ReadOnlyEmpty, false, Choice::None, Kind::ReadOnlyEmpty},
    {"ReadOnlyCancelTightFails", Kind::ReadOnlyContent, false, Choice::Tight,
     Kind::ReadOnlyContent},
    {"ReadOnlyCancelUltraRealFails", Kind::ReadOnlyContent, false, Choice::UltraReal,
     Kind::ReadOnlyContent},
    {"DirectoryReadAsAbsent", Kind::Directory, false, Choice::None, Kind::Directory},
    {"DirectoryCancelTightFails", Kind::Directory, false, Choice::Tight, Kind::Directory},
};

INSTANTIATE_TEST_SUITE_P(Marker, MarkerFile, ::testing::ValuesIn(kMarkerCases),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) {
                             return std::string(info.param.name);
                         });

// A read-only marker stays read as absent on every later start, whatever Cancel chose.
TEST(ReadOnlyMarker, StaysReadAsAbsent) {
    if (!ReadOnlyBinds())
        GTEST_SKIP() << kReadOnlySkip;
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    Put(marker, Kind::ReadOnlyEmpty);
    for (int run = 0; run < 2; ++run) {
        LauncherWindow window;
        ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
        EXPECT_EQ(CheckOf(window.UltraRealChoice()), BST_CHECKED) << "run " << run;
        Click(window.TightChoice());
        window.Settle();
        Click(window.Control(kIdCancel));
        EXPECT_EQ(window.Process().WaitForExit(), 0u);
        ExpectKind(marker, Kind::ReadOnlyEmpty);
    }
}

// A start directory in which nothing can be written: its marker is read as absent, and
// neither recording changes it.
class UnwritableDirectory : public ::testing::TestWithParam<Choice> {};

TEST_P(UnwritableDirectory, MarkerReadAsAbsentAndKept) {
    const char* unix = std::getenv("MORVANE_UNWRITABLE_DIR");
    if (unix == nullptr || *unix == '\0')
        GTEST_SKIP() << "no unwritable directory was prepared: run this test program through "
                        "tests/win/as-unprivileged.sh as root";
    const std::string dir = ToWindowsPath(unix);
    const std::string marker = dir + "\\defaults.cfg";
    ASSERT_TRUE(FileExists(marker)) << marker;
    {
        // Make sure that the directory really refuses a new file.
        const std::string probe = dir + "\\probe";
        HANDLE file =
            ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            ::DeleteFileA(probe.c_str());
            GTEST_SKIP() << dir << " can be written here";
        }
    }
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir));
    EXPECT_EQ(CheckOf(window.UltraRealChoice()), BST_CHECKED);
    EXPECT_EQ(CheckOf(window.TightChoice()), BST_UNCHECKED);
    if (GetParam() == Choice::Tight) {
        Click(window.TightChoice());
        window.Settle();
    }
    Click(window.Control(kIdCancel));
    EXPECT_EQ(window.Process().WaitForExit(), 0u);
    ASSERT_TRUE(FileExists(marker));
    EXPECT_EQ(ReadWholeFile(marker), "");
}

INSTANTIATE_TEST_SUITE_P(Marker, UnwritableDirectory,
                         ::testing::Values(Choice::UltraReal, Choice::Tight),
                         [](const ::testing::TestParamInfo<Choice>& info) {
                             return std::string(info.param == Choice::Tight ? "CancelTight"
                                                                            : "CancelUltraReal");
                         });

// Only the start directory counts, not the one that holds the program.
TEST(MarkerPlace, IsTheStartDirectoryOnly) {
    TempDir programDir;
    TempDir elsewhere;
    const std::string program = CopyLauncherTo(programDir.Path());
    WriteWholeFile(programDir.File("defaults.cfg"), "");

    auto startIn = [&](const std::string& directory, bool tightExpected) {
        LaunchedProcess launcher =
            LaunchedProcess::Start(Quoted(program) + " 10.0.0.5:2", directory);
        HWND frame = launcher.WaitForLauncherWindow();
        ASSERT_NE(frame, nullptr) << launcher.Describe();
        launcher.WaitForIdle();
        const std::vector<HWND> choices = ChildrenWithId(frame, 900);
        ASSERT_EQ(choices.size(), 2u);
        EXPECT_EQ(CheckOf(choices[1]), tightExpected ? BST_CHECKED : BST_UNCHECKED)
            << "started in " << directory;
        PostClose(frame);
        EXPECT_EQ(launcher.WaitForExit(), 0u);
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
    LaunchedProcess launcher =
        LaunchedProcess::Start(Quoted(program) + " 10.0.0.5:2", start.Path());
    HWND frame = launcher.WaitForLauncherWindow();
    ASSERT_NE(frame, nullptr) << launcher.Describe();
    launcher.WaitForIdle();
    const std::vector<HWND> choices = ChildrenWithId(frame, 900);
    ASSERT_EQ(choices.size(), 2u);
    Click(choices[1]);
    FlushPosted(ChildWithId(frame, 1200));
    Click(ChildWithId(frame, kIdCancel));
    EXPECT_EQ(launcher.WaitForExit(), 0u);
    EXPECT_TRUE(FileExists(start.File("defaults.cfg")));
    EXPECT_FALSE(PathExists(programDir.File("defaults.cfg")));
}

} // namespace

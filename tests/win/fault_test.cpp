// Faults around the marker file: another process holding it open without sharing, and many
// launchers in one directory recording at once.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvane_test;

namespace {

constexpr int kIdCancel = 200;

const char kHeld[] = "held by another program";

// The marker, opened by this test process for as long as it lives, without sharing unless
// told otherwise.
class HeldFile {
public:
    explicit HeldFile(const std::string& path, DWORD share = 0) {
        WriteWholeFile(path, kHeld);
        m_handle =
            ::CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~HeldFile() { Release(); }
    bool Held() const { return m_handle != INVALID_HANDLE_VALUE; }
    void Release() {
        if (Held())
            ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

struct HeldCase {
    const char* name;
    DWORD share;     // what this process lets others do while it holds the file
    bool clickTight; // the choice selected when Cancel is clicked
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldMarker : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldMarker, IsReadAsAbsentAndRecordingFailsSilently) {
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    HeldFile held(marker, GetParam().share);
    ASSERT_TRUE(held.Held());
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    // The launcher asks for the file without sharing, which an open handle refuses even when
    // it shares everything.
    EXPECT_EQ(CheckOf(window.UltraRealChoice()), BST_CHECKED);
    EXPECT_EQ(CheckOf(window.TightChoice()), BST_UNCHECKED);
    Click(GetParam().clickTight ? window.TightChoice() : window.UltraRealChoice());
    window.Settle();
    Click(window.Control(kIdCancel));
    EXPECT_EQ(window.Process().WaitForExit(), 0u) << window.Process().Describe();
    held.Release();
    ASSERT_TRUE(FileExists(marker));
    EXPECT_EQ(ReadWholeFile(marker), kHeld);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const HeldCase kHeldCases[] = {
    {"CancelTight", 0, true},
    {"CancelUltraReal", 0, false},
    {"SharingHolderCancelTight", kShareAll, true},
};

INSTANTIATE_TEST_SUITE_P(Fault, HeldMarker, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                             return std::string(info.param.name);
                         });

// Once the other program lets go, the marker is the launcher's again.
TEST(HeldMarkerReleased, IsReadAsPresentAgain) {
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    {
        HeldFile held(marker);
        ASSERT_TRUE(held.Held());
    }
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    EXPECT_EQ(CheckOf(window.TightChoice()), BST_CHECKED);
    Click(window.Control(kIdCancel));
    EXPECT_EQ(window.Process().WaitForExit(), 0u);
    ASSERT_TRUE(FileExists(marker));
    EXPECT_EQ(ReadWholeFile(marker), "");
}

// Twenty launchers in one directory, all cancelled at about the same moment. The marker
// starts with content, which every recording removes.
enum class Families { Alternating, AllTight, AllUltraReal };

struct CrowdCase {
    const char* name;
    Families families;
};

void PrintTo(const CrowdCase& c, std::ostream* os) {
    *os << c.name;
}

class Crowd : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(Crowd, EveryLauncherEndsCleanlyAndOneRecordingWins) {
    constexpr int kLaunchers = 20;
    const Families families = GetParam().families;
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    WriteWholeFile(marker, "to be replaced");

    std::vector<LauncherWindow> windows(kLaunchers);
    for (LauncherWindow& window : windows)
        window.Start("10.0.0.5:2", dir.Path());
    for (LauncherWindow& window : windows)
        ASSERT_TRUE(window.WaitForFrame());
    // All of them read the marker, which no start changes.
    ASSERT_EQ(ReadWholeFile(marker), "to be replaced");
    for (int i = 0; i < kLaunchers; ++i) {
        const bool tight =
            families == Families::AllTight || (families == Families::Alternating && i % 2 == 1);
        Click(tight ? windows[i].TightChoice() : windows[i].UltraRealChoice());
    }
    for (LauncherWindow& window : windows)
        window.Settle();
    for (LauncherWindow& window : windows)
        Click(window.Control(kIdCancel));
    for (int i = 0; i < kLaunchers; ++i) {
        EXPECT_EQ(windows[i].Process().WaitForExit(), 0u)
            << "launcher " << i << ": " << windows[i].Process().Describe();
    }
    switch (families) {
    case Families::AllTight:
        ASSERT_TRUE(FileExists(marker));
        EXPECT_EQ(ReadWholeFile(marker), "");
        break;
    case Families::AllUltraReal:
        EXPECT_FALSE(PathExists(marker));
        break;
    case Families::Alternating:
        // Either family's recording may have come last; the content is gone either way.
        if (PathExists(marker)) {
            ASSERT_TRUE(FileExists(marker));
            EXPECT_EQ(ReadWholeFile(marker), "");
        }
        break;
    }
}

const CrowdCase kCrowdCases[] = {
    {"Alternating", Families::Alternating},
    {"AllTight", Families::AllTight},
    {"AllUltraReal", Families::AllUltraReal},
};

INSTANTIATE_TEST_SUITE_P(Fault, Crowd, ::testing::ValuesIn(kCrowdCases),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

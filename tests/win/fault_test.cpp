// Faults around the marker file: many launchers in one directory recording at once.
#include "harness.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvane_test;

namespace {

// The marker held open by another program is one of the marker cases in marker_test.cpp.

// Twenty launchers in one directory, all cancelled at about the same moment. The marker
// starts with content, which every recording removes.
enum class Families { Alternating, AllTight, AllUltraReal };

struct CrowdCase {
    const char* name;
    Families families;
};

MORVANE_PRINTS_NAME(CrowdCase)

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
        window.ClickCancel();
    for (int i = 0; i < kLaunchers; ++i) {
        EXPECT_EQ(windows[i].WaitForExit(), 0u)
            << "launcher " << i << ": " << windows[i].Describe();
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

INSTANTIATE_TEST_SUITE_P(Fault, Crowd, ::testing::ValuesIn(kCrowdCases), morvane_cases::ByName());

} // namespace

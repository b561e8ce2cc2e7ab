// How an Ok ends: a tunnel start that fails, a viewer start that fails, a
// complete launch, and the wait in between.
#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

using namespace morvane_test;

namespace {

ULONGLONG Now() {
    return ::GetTickCount64();
}

// The box is gone and the window takes input again.
void DismissBox(LaunchScene& scene, HWND box) {
    ASSERT_TRUE(PressOk(box));
    ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    EXPECT_TRUE(WaitUntil([&] { return ::IsWindowEnabled(scene.Frame()) != FALSE; }));
}

TEST(LaunchOutcome, NoTunnelClientAnywhere) {
    LaunchScene scene;
    scene.PlaceFile(scene.WorkDir(), "defaults.cfg", "keep");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    scene.SetSearchPath(scene.Dir("p1") + ";" + scene.Dir("p2"));
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    EXPECT_EQ(CheckOf(scene.TightChoice()), BST_CHECKED);
    scene.SelectFamily(false);
    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, "pass word");
    scene.SetText(kSleepTime, "30000");

    ClaimLaunchSecond(); // before the press's time is taken
    const ULONGLONG clicked = Now();
    scene.ClickOk();
    HWND box = scene.WaitForBox(20000);
    ASSERT_NE(box, nullptr);
    // There is no wait before the message: neither the field's 30 s nor any other.
    EXPECT_LT(Now() - clicked, 2000u);
    ExpectStartError(scene, box, "Error starting Plink: File or path is not found");
    EXPECT_FALSE(::IsWindowEnabled(scene.Frame())) << "the box is modal";
    EXPECT_TRUE(scene.Records().empty());
    EXPECT_TRUE(scene.StandinProcesses().empty());
    // The marker is not recorded on this path.
    EXPECT_EQ(ReadWholeFile(scene.MarkerPath()), "keep");

    DismissBox(scene, box);
    EXPECT_TRUE(scene.Launcher().Running());
    EXPECT_EQ(TextOf(scene.Control(kUserName)), "alice");
    EXPECT_EQ(TextOf(scene.Control(kPassword)), "pass word");
    EXPECT_EQ(TextOf(scene.Control(kSleepTime)), "30000");
    EXPECT_EQ(CheckOf(scene.UltraRealChoice()), BST_CHECKED);
    EXPECT_EQ(CheckOf(scene.TightChoice()), BST_UNCHECKED);
    EXPECT_EQ(ReadWholeFile(scene.MarkerPath()), "keep");

    // Another try, now that the client is there, goes all the way.
    scene.PlaceStandin(scene.Dir("p2"), "plink.exe");
    scene.SetText(kSleepTime, "0");
    scene.ClickOk();
    EXPECT_EQ(scene.Launcher().WaitForExit(), 0u);
    ASSERT_TRUE(scene.WaitForRecords(2));
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* tunnel = FindStart(records, "\\p2\\plink.exe");
    ASSERT_NE(tunnel, nullptr);
    EXPECT_NE(FindStart(records, "\\work\\vncviewer.exe"), nullptr);
    ASSERT_EQ(tunnel->argv.size(), 7u);
    EXPECT_EQ(
        std::vector<std::string>(tunnel->argv.begin(), tunnel->argv.begin() + 6),
        (std::vector<std::string>{"plink", "-2", "alice@127.0.0.1", "-pw", "pass word", "-L"}));
    EXPECT_FALSE(PathExists(scene.MarkerPath())) << "UltraVNC, RealVNC is recorded at last";
}

TEST(LaunchOutcome, NoViewerAfterTheTunnelStarted) {
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    EXPECT_EQ(CheckOf(scene.UltraRealChoice()), BST_CHECKED);
    scene.SelectFamily(true);
    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, "secret");
    scene.SetText(kSleepTime, "3000");

    ClaimLaunchSecond(); // before the press's time is taken
    const ULONGLONG clicked = Now();
    scene.ClickOk();
    ASSERT_TRUE(scene.WaitForRecords(1));
    // The window answers during the wait. The tunnel's start is recorded well within the 3 s,
    // and the probe of 200 ms falls inside them.
    const ULONGLONG probed = Now() - clicked;
    ASSERT_LT(probed, 2000u) << "the tunnel's start took too long for the probe to fall inside "
                                "the wait";
    EXPECT_TRUE(Answers(scene.Frame(), 200))
        << "the window did not answer during the wait, " << probed << " ms after Ok";
    ASSERT_LT(Now() - clicked, 3000u) << "the probe ended after the wait";
    HWND box = scene.WaitForBox(20000);
    ASSERT_NE(box, nullptr);
    EXPECT_GE(Now() - clicked, 3000u) << "the full wait passes before the viewer start";
    ExpectStartError(scene, box, "Error starting VNC: File or path is not found");
    // The family was recorded before the viewer start. The tunnel, of no use without a
    // viewer, was ended before the box came: nothing of it is left.
    EXPECT_TRUE(FileExists(scene.MarkerPath()));
    EXPECT_EQ(ReadWholeFile(scene.MarkerPath()), "");
    const std::vector<StartRecord> first = scene.Records();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(ProcessRunning(first[0].pid)) << "the tunnel runs on past the box";
    EXPECT_TRUE(scene.StandinProcesses().empty());

    DismissBox(scene, box);
    EXPECT_TRUE(scene.Launcher().Running());
    EXPECT_EQ(TextOf(scene.Control(kUserName)), "alice");
    EXPECT_EQ(TextOf(scene.Control(kPassword)), "secret");
    EXPECT_EQ(TextOf(scene.Control(kSleepTime)), "3000");
    EXPECT_EQ(CheckOf(scene.TightChoice()), BST_CHECKED);

    // The next Ok starts a tunnel of its own, and the launch completes.
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    scene.SelectFamily(false);
    scene.SetText(kSleepTime, "0");
    scene.ClickOk();
    EXPECT_EQ(scene.Launcher().WaitForExit(), 0u);
    ASSERT_TRUE(scene.WaitForRecords(3));
    const std::vector<StartRecord> records = scene.Records();
    ASSERT_EQ(records.size(), 3u);
    int tunnels = 0;
    for (const StartRecord& record : records) {
        if (record.argv.size() == 7 && record.argv[0] == "plink")
            ++tunnels;
    }
    EXPECT_EQ(tunnels, 2);
    EXPECT_FALSE(ProcessRunning(first[0].pid));
    EXPECT_FALSE(PathExists(scene.MarkerPath()));
}

TEST(LaunchOutcome, CompleteLaunchEndsTheLauncherAndLeavesBothRunning) {
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    scene.PlaceFile(scene.WorkDir(), "defaults.cfg", "old content");
    ASSERT_TRUE(scene.Start("127.0.0.1:5 1"));
    EXPECT_EQ(CheckOf(scene.TightChoice()), BST_CHECKED);
    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, "secret");
    scene.SetText(kSleepTime, "800");

    ClaimLaunchSecond(); // before the press's time is taken
    const ULONGLONG clicked = Now();
    scene.ClickOk();
    EXPECT_EQ(scene.Launcher().WaitForExit(), 0u);
    EXPECT_GE(Now() - clicked, 800u);
    EXPECT_TRUE(scene.Launcher().TopLevelWindows().empty());
    ASSERT_TRUE(scene.WaitForRecords(2));
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* tunnel = FindStart(records, "\\plink.exe");
    const StartRecord* viewer = FindStart(records, "\\vncviewer.exe");
    ASSERT_NE(tunnel, nullptr);
    ASSERT_NE(viewer, nullptr);
    EXPECT_LT(tunnel->time, viewer->time);
    // Both outlive the launcher...
    EXPECT_TRUE(ProcessRunning(tunnel->pid));
    EXPECT_TRUE(ProcessRunning(viewer->pid));
    ASSERT_EQ(tunnel->argv.size(), 7u);
    const int port = std::atoi(tunnel->argv[6].c_str());
    EXPECT_EQ(tunnel->argv[6], std::to_string(port) + ":127.0.0.1:5905");
    EXPECT_EQ(viewer->argv, (std::vector<std::string>{"vncviewer.exe",
                                                      "localhost:" + std::to_string(port - 5900)}));
    // The marker is emptied again, also when the family did not change.
    EXPECT_TRUE(FileExists(scene.MarkerPath()));
    EXPECT_EQ(ReadWholeFile(scene.MarkerPath()), "");
    // ...until we end them.
    scene.StopStandins();
    EXPECT_FALSE(ProcessRunning(tunnel->pid));
    EXPECT_FALSE(ProcessRunning(viewer->pid));
}

struct SleepCase {
    const char* name;
    const char* field;
    ULONGLONG atLeastMs;
    ULONGLONG belowMs;
};

MORVANE_PRINTS_NAME(SleepCase)

// The field is read when Ok runs; the launcher was started with a sleep
// time of 30000, which must not count. A field that gives no time above 0
// waits not at all: neither the field's value nor the default of 3000 ms,
// so the launcher ends well before 3000 ms.
constexpr ULONGLONG kNoWaitBoundMs = 1500;

const SleepCase kSleepCases[] = {
    {"LeadingBlanksAndTrailingLetters", "  700ms", 700, 10000},
    {"PlusSign", "+700", 700, 10000},
    {"LettersOnlyWaitNotAtAll", "abc", 0, kNoWaitBoundMs},
    {"EmptyWaitsNotAtAll", "", 0, kNoWaitBoundMs},
    {"ZeroWaitsNotAtAll", "0", 0, kNoWaitBoundMs},
    {"MinusOneWaitsNotAtAll", "-1", 0, kNoWaitBoundMs},
    {"NegativeWaitsNotAtAll", "-30000", 0, kNoWaitBoundMs},
};

class SleepField : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepField, WaitsWhatTheFieldSays) {
    const SleepCase& c = GetParam();
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(scene.Start("127.0.0.1 30000"));
    scene.SetText(kSleepTime, c.field);
    ClaimLaunchSecond(); // before the press's time is taken
    const ULONGLONG clicked = Now();
    scene.ClickOk();
    const DWORD exitCode = scene.Launcher().WaitForExit(static_cast<DWORD>(c.belowMs));
    const ULONGLONG elapsed = Now() - clicked;
    EXPECT_EQ(exitCode, 0u) << "no end within " << c.belowMs << " ms";
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_TRUE(scene.WaitForRecords(2));
}

INSTANTIATE_TEST_SUITE_P(Texts, SleepField, ::testing::ValuesIn(kSleepCases),
                         morvane_cases::ByName());

} // namespace

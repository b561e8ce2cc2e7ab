// The stand-ins' log, which every launch test reads: the tunnel client and the viewer start
// within a millisecond of each other, and neither record may be lost or cut.
#include "launch_scene.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

using namespace morvane_test;

namespace {

TEST(StandinLog, RecordsOfStandinsStartedTogetherStayWhole) {
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "together.exe");
    const std::string program = scene.WorkDir() + "\\together.exe";

    // They all wait at a gate before they write, and the gate opens for all at once.
    const std::string gateName = "morvane-standin-gate-" + std::to_string(::GetCurrentProcessId());
    HANDLE gate = ::CreateEventA(nullptr, TRUE, FALSE, gateName.c_str());
    ASSERT_NE(gate, nullptr);
    constexpr int kCount = 12;
    // In the harness's job: they end with the test program, however it ends.
    std::vector<LaunchedProcess> started;
    std::set<std::string> words;
    {
        // For these stand-ins only.
        const ScopedVariable gateVariable("MORVANE_STANDIN_GATE", gateName);
        for (int i = 0; i < kCount; ++i) {
            const std::string word = "word" + std::to_string(i);
            LaunchedProcess process =
                LaunchedProcess::Start(Quoted(program) + " " + word, scene.WorkDir());
            if (!process.Started())
                break;
            started.push_back(std::move(process));
            words.insert(word);
        }
    }
    // Every one of them at the gate, or near it.
    EXPECT_TRUE(WaitUntil([&] { return scene.StandinProcesses().size() == started.size(); }));
    ::Sleep(1000);
    ::SetEvent(gate);

    const bool allThere = scene.WaitForRecords(started.size(), 20000);
    // A lost record could still come late: give the others time to land over it.
    ::Sleep(500);
    const std::vector<StartRecord> records = scene.Records();
    scene.StopStandins();
    ::CloseHandle(gate);

    EXPECT_TRUE(allThere);
    ASSERT_EQ(records.size(), started.size());
    std::set<std::string> recorded;
    for (const StartRecord& record : records) {
        ASSERT_EQ(record.argv.size(), 2u) << record.cmdline;
        EXPECT_EQ(record.argv[0], program);
        EXPECT_NE(record.pid, 0u);
        recorded.insert(record.argv[1]);
    }
    EXPECT_EQ(recorded, words);
}

} // namespace

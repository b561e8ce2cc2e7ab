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
    // Each stand-in releases these once: when it has come to the gate, and when it has written.
    HANDLE arrived = ::CreateSemaphoreA(nullptr, 0, kCount, (gateName + ".arrived").c_str());
    HANDLE written = ::CreateSemaphoreA(nullptr, 0, kCount, (gateName + ".written").c_str());
    ASSERT_NE(arrived, nullptr);
    ASSERT_NE(written, nullptr);
    // Each of them one after the other, within a bound for starting a dozen programs on a
    // loaded Wine.
    auto countTo = [](HANDLE semaphore, size_t count) {
        size_t counted = 0;
        while (counted < count && ::WaitForSingleObject(semaphore, 30000) == WAIT_OBJECT_0)
            ++counted;
        return counted;
    };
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
    // Every one of them at the gate, then the gate opens for all at once.
    EXPECT_EQ(countTo(arrived, started.size()), started.size()) << "not all came to the gate";
    ::SetEvent(gate);

    // Once every one has written, the log stays as it is: no write comes later to land over a
    // record.
    EXPECT_EQ(countTo(written, started.size()), started.size()) << "not all wrote";
    const std::vector<StartRecord> records = scene.Records();
    scene.StopStandins();
    ::CloseHandle(gate);
    ::CloseHandle(arrived);
    ::CloseHandle(written);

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

// The tunnel client is a console program that asks on its console whether to trust an
// unknown host key: it must get a console the user sees. A console stand-in
// (standins/console_recorder.cpp) placed as plink.exe writes down what it got.
#include "launch_scene.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace morvane_test;

namespace {

std::string ConsoleStandinPath() {
    return ProgramPathFrom("MORVANE_CONSOLE_STANDIN", "console_recorder.exe");
}

// One line of the stand-in's log as key=value pairs.
using ConsoleRecord = std::map<std::string, std::string>;

std::vector<ConsoleRecord> ReadConsoleRecords(const std::string& log) {
    std::vector<ConsoleRecord> records;
    if (!FileExists(log))
        return records;
    for (const LogFields& fields : CompleteLogLines(ReadWholeFile(log))) {
        ConsoleRecord record;
        for (const auto& [name, value] : fields)
            record[name] = value;
        if (!record.empty())
            records.push_back(record);
    }
    return records;
}

std::string Field(const ConsoleRecord& record, const std::string& key) {
    const auto found = record.find(key);
    return found != record.end() ? found->second : "<missing>";
}

std::string Describe(const ConsoleRecord& record) {
    std::string text;
    for (const auto& [key, value] : record)
        text += key + "=" + value + " ";
    return text;
}

// The scene with the console stand-in as plink.exe and MORVANE_CONSOLE_LOG set for the
// launcher and what it starts (put back afterwards).
class TunnelConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Started from a desktop, the launcher has no console, and a console program that it
        // starts gets a new one, with a window. Under Wine the launcher would share this test
        // program's console (one without a window, from the Unix side) and pass it on to the
        // tunnel client: let go of it, so that the launcher starts without one.
        ::FreeConsole();
    }
    void PlaceConsoleStandin(const std::string& directory, const std::string& name) {
        const std::string target = directory + "\\" + name;
        ASSERT_TRUE(::CopyFileA(ConsoleStandinPath().c_str(), target.c_str(), FALSE))
            << "cannot copy the console stand-in to " << target;
    }
    std::optional<ConsoleRecord> WaitForConsoleRecord() const {
        std::vector<ConsoleRecord> records;
        WaitUntil([&] { return !(records = ReadConsoleRecords(m_log)).empty(); });
        if (records.empty())
            return std::nullopt;
        EXPECT_EQ(records.size(), 1u);
        return records.front();
    }

    LaunchScene m_scene;
    const std::string m_log = m_scene.Root() + "\\console.log";
    const ScopedVariable m_logVariable{"MORVANE_CONSOLE_LOG", m_log};
};

TEST_F(TunnelConsole, TunnelClientGetsAConsoleWindowThatIsShown) {
    PlaceConsoleStandin(m_scene.WorkDir(), "plink.exe");
    m_scene.PlaceStandin(m_scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(m_scene.Start("127.0.0.1 1"));
    m_scene.SetText(kUserName, "alice");
    m_scene.SetText(kPassword, "secret");
    m_scene.SetText(kSleepTime, "0");
    m_scene.ClickOk();
    EXPECT_EQ(m_scene.Launcher().WaitForExit(), 0u) << m_scene.Launcher().Describe();
    const std::optional<ConsoleRecord> record = WaitForConsoleRecord();
    ASSERT_TRUE(record.has_value()) << "the tunnel client did not start";
    EXPECT_NE(Field(*record, "module").find("\\work\\plink.exe"), std::string::npos)
        << Describe(*record);
    EXPECT_EQ(Field(*record, "window"), "1") << "no console window: " << Describe(*record);
    EXPECT_EQ(Field(*record, "visible"), "1") << "the console is not shown: " << Describe(*record);
    EXPECT_EQ(Field(*record, "input"), "1") << "no console to read from: " << Describe(*record);
}

// The stand-in tells the cases apart: started without a console window, as the launcher's
// start must not do, it says so.
TEST_F(TunnelConsole, StandinSeesAMissingConsoleWindow) {
    PlaceConsoleStandin(m_scene.Root(), "probe.exe");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string line = Quoted(m_scene.Root() + "\\probe.exe");
    ASSERT_TRUE(::CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, m_scene.Root().c_str(), &startup, &process));
    ::CloseHandle(process.hThread);
    const std::optional<ConsoleRecord> record = WaitForConsoleRecord();
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 5000);
    ::CloseHandle(process.hProcess);
    ASSERT_TRUE(record.has_value()) << "the stand-in wrote nothing";
    EXPECT_EQ(Field(*record, "window"), "0") << Describe(*record);
    EXPECT_EQ(Field(*record, "visible"), "0") << Describe(*record);
}

} // namespace

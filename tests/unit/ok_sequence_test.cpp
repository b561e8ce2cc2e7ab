// The order of the Ok command's steps, with a recording fake of the window
// and the system: reads happen when they are needed, a failed tunnel start
// changes nothing, the wait comes between the starts and the marker after it.
#include "launch/crt_errno.h"
#include "launch/ok_sequence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>
#include "named_cases.h"

namespace {

class RecordingSteps : public OkSteps {
public:
    uint32_t CurrentSeconds() override {
        m_steps.push_back("time");
        return m_seconds;
    }
    void ReadUserName(char* text, int size) override { Read("user name", m_userName, text, size); }
    void ReadPassword(char* text, int size) override { Read("password", m_password, text, size); }
    void ReadSleepTime(char* text, int size) override { Read("sleep time", m_sleep, text, size); }
    int32_t StartProgram(const char* name, const char* const* words, int count) override {
        std::string step = std::string("start ") + name + ":";
        for (int i = 0; i < count; ++i)
            step += std::string(" [") + words[i] + "]";
        m_steps.push_back(step);
        return m_startResults.count(name) != 0 ? m_startResults[name] : kCrtNoError;
    }
    void Wait(uint32_t milliseconds) override {
        m_steps.push_back("wait " + std::to_string(milliseconds));
    }
    bool TightVncSelected() override {
        m_steps.push_back("family");
        return m_tight;
    }
    void RecordViewerFamily(bool tightVnc) override {
        m_steps.push_back(tightVnc ? "marker TightVNC" : "marker UltraVNC, RealVNC");
    }
    void ShowStartError(const char* message) override {
        m_steps.push_back(std::string("box ") + message);
    }
    void EndProcess() override { m_steps.push_back("end"); }

    uint32_t m_seconds = 0;
    std::string m_userName = "alice";
    std::string m_password = "secret";
    std::string m_sleep = "1500";
    bool m_tight = true;
    std::map<std::string, int32_t> m_startResults;
    std::vector<std::string> m_steps;

private:
    // As GetWindowText: cut to size - 1 characters; the size is recorded.
    void Read(const char* field, const std::string& value, char* text, int size) {
        m_steps.push_back(std::string("read ") + field + " " + std::to_string(size));
        const size_t length = std::min(value.size(), static_cast<size_t>(size - 1));
        std::memcpy(text, value.data(), length);
        text[length] = '\0';
    }
};

// Seed 0 draws the local port 6038.
const std::string kTunnelStart =
    "start plink: [plink] [-2] [alice@10.0.0.5] [-pw] [secret] [-L] [6038:10.0.0.5:5901]";

struct OkCase {
    const char* name;
    void (*arrange)(RecordingSteps*);
    std::vector<std::string> steps;
    int32_t sleepTime; // afterwards; -7 and 0 left as they were
    int32_t tightVnc;
};

const OkCase kCases[] = {
    {"TightVncLaunch",
     [](RecordingSteps*) {},
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "wait 1500", "family", "marker TightVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:138]", "end"},
     1500,
     1},
    {"UltraRealLaunch",
     [](RecordingSteps* s) { s->m_tight = false; },
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "wait 1500", "family", "marker UltraVNC, RealVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:6038]", "end"},
     1500,
     0},
    {"NoTunnelClient",
     [](RecordingSteps* s) { s->m_startResults["plink"] = kCrtENOENT; },
     {"time", "read user name 46", "read password 46", kTunnelStart,
      "box Error starting Plink: File or path is not found"},
     -7,
     -7},
    {"BatchWrapperRefused",
     [](RecordingSteps* s) { s->m_startResults["plink"] = kRefusedDoubleQuote; },
     {"time", "read user name 46", "read password 46", kTunnelStart,
      "box Error starting Plink: A batch file cannot receive a double quote (\") intact"},
     -7,
     -7},
    {"NoViewer",
     [](RecordingSteps* s) { s->m_startResults["vncviewer.exe"] = kCrtENOEXEC; },
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "wait 1500", "family", "marker TightVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:138]",
      "box Error starting VNC: Specified file is not executable or has invalid executable-file "
      "format"},
     1500,
     1},
    {"LaterSecondOtherPort",
     [](RecordingSteps* s) {
         s->m_seconds = 1;
         s->m_tight = false;
         s->m_sleep = "0";
     },
     {"time", "read user name 46", "read password 46",
      "start plink: [plink] [-2] [alice@10.0.0.5] [-pw] [secret] [-L] [6041:10.0.0.5:5901]",
      "read sleep time 46", "wait 0", "family", "marker UltraVNC, RealVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:6041]", "end"},
     0,
     0},
};

MORVANE_PRINTS_NAME(OkCase)

class OkSequence : public ::testing::TestWithParam<OkCase> {};

TEST_P(OkSequence, TakesItsStepsInOrder) {
    const OkCase& c = GetParam();
    RecordingSteps steps;
    c.arrange(&steps);
    int32_t sleepTime = -7;
    int32_t tightVnc = -7;
    RunOkCommand(&steps, "10.0.0.5", "5901", &sleepTime, &tightVnc);
    EXPECT_EQ(steps.m_steps, c.steps);
    EXPECT_EQ(sleepTime, c.sleepTime);
    EXPECT_EQ(tightVnc, c.tightVnc);
}

INSTANTIATE_TEST_SUITE_P(Cases, OkSequence, ::testing::ValuesIn(kCases), morvane_cases::ByName());

// The wait is the field's value; nothing at all for 0 or less.
TEST(OkSequence, WaitsTheSleepFieldsValue) {
    struct Case {
        std::string text;
        int32_t sleepTime;
        std::string wait;
    } cases[] = {
        {"1500", 1500, "wait 1500"},
        {"  1500ms", 1500, "wait 1500"},
        {"+20", 20, "wait 20"},
        {"0", 0, "wait 0"},
        {"-20", -20, "wait 0"},
        {"", 0, "wait 0"},
        {"abc", 0, "wait 0"},
        {"4294967297", 1, "wait 1"},
        {"2147483647", 2147483647, "wait 2147483647"},
        {"3000000000", -1294967296, "wait 0"},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_sleep = c.text;
        int32_t sleepTime = 3000;
        int32_t tightVnc = 0;
        RunOkCommand(&steps, "10.0.0.5", "5901", &sleepTime, &tightVnc);
        EXPECT_EQ(sleepTime, c.sleepTime) << c.text;
        ASSERT_GE(steps.m_steps.size(), 6u);
        EXPECT_EQ(steps.m_steps[5], c.wait) << c.text;
    }
}

TEST(OkSequence, FieldsAreTakenTo45CharactersAndTheLoginIsWhole) {
    RecordingSteps steps;
    steps.m_userName = std::string(50, 'u');
    steps.m_password = std::string(50, 'p');
    int32_t sleepTime = 0, tightVnc = 0;
    RunOkCommand(&steps, "0x0a.0x00.0x00.1", "59011111111", &sleepTime, &tightVnc);
    ASSERT_GE(steps.m_steps.size(), 4u);
    EXPECT_EQ(steps.m_steps[3], "start plink: [plink] [-2] [" + std::string(45, 'u') +
                                    "@0x0a.0x00.0x00.1] [-pw] [" + std::string(45, 'p') +
                                    "] [-L] [6038:0x0a.0x00.0x00.1:59011111111]");
}

} // namespace

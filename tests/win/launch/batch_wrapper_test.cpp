// A tunnel client wrapped in a batch file, as users add options to plink:
//   plink.bat:  @"...\plink.exe" %*
// beside an x.bat that leaves a trace when it runs. Every typed word either
// reaches the wrapped client as typed, through the command interpreter of the
// system folder, or the start is refused with a message and nothing starts;
// x.bat never runs. The same words reach a plink.exe directly as typed.
#include "launch_scene.h"

#include <gtest/gtest.h>

#include <ostream>
#include "named_cases.h"

using namespace morvane_test;

namespace {

struct WrapperCase {
    const char* name;
    std::string userName;
    std::string password;
    std::string refusal;       // the message's text after "Error starting Plink: ", or empty
    std::string wrapper;       // the batch file's name
    std::string wrapperFolder; // empty: the launcher's directory; else a PATH folder's name
    bool quotesEachParameter;  // the wrapper runs "CLIENT" "%~1" ... "%~6" rather than %*
};

const std::string kQuote = "A batch file cannot receive a double quote (\") intact";
const std::string kPercent = "A batch file cannot receive a percent sign (%) intact";
const std::string kLineBreak = "A batch file cannot receive a line break intact";

const WrapperCase kCases[] = {
    {"Ampersand", "alice", "pass&x.bat", "", "plink.bat", "", false},
    {"QuoteAndAmpersands", "alice", "a\"&x.bat&\"b", kQuote, "plink.bat", "", false},
    {"Pipe", "alice", "pipe|x.bat", "", "plink.bat", "", false},
    {"PercentNames", "alice", "100%PATH%off", kPercent, "plink.bat", "", false},
    {"CaretRedirectionsParentheses", "alice", "caret^hat<in>out(x)", "", "plink.bat", "", false},
    {"Exclamation", "alice", "Passw0rd!", "", "plink.bat", "", false},
    {"DelayedExpansionName", "alice", "!PATH!", "", "plink.bat", "", false},
    {"DelimitersOfBatchArguments", "alice", "semi;colon,eq=end", "", "plink.bat", "", false},
    {"TrailingBackslash", "alice", "C:\\dir\\", "", "plink.bat", "", false},
    {"EmptyPassword", "alice", "", "", "plink.bat", "", false},
    {"Blanks", "john smith", " open  sesame ", "", "plink.bat", "", false},
    {"Tabs", "alice", "\ttab\tbed", "", "plink.bat", "", false},
    {"AmpersandInUserName", "a&x.bat", "pw", "", "plink.bat", "", false},
    {"PercentInUserName", "%USERNAME%", "pw", kPercent, "plink.bat", "", false},
    {"LineFeed", "alice", "line\nx.bat", kLineBreak, "plink.bat", "", false},
    {"CarriageReturn", "alice", "line\rx.bat", kLineBreak, "plink.bat", "", false},
    {"ControlAndAnsiCharacters", "j\xfcrgen", "a\x01\x1b\xe9\xa0z", "", "plink.bat", "", false},
    {"CmdWrapper", "alice", "pass&x.bat|x.bat", "", "plink.cmd", "", false},
    {"CmdWrapperRefused", "alice", "q\"&x.bat", kQuote, "plink.cmd", "", false},
    {"WrapperInFolderWithSpecialCharacters", "a&x.bat", "(x)&x.bat", "", "plink.bat",
     "tools & (more) !x! ;,=", false},
    // The interpreter's line for the longest words and a deep folder: well over 256 bytes.
    {"WrapperInDeepFolderWithLongestWords", std::string(45, 'u'), std::string(45, 'p'), "",
     "plink.bat", "deep " + std::string(100, 'f'), false},
    {"EachParameterTrailingBackslash", "alice", "C:\\dir\\", "", "plink.bat", "", true},
    {"EachParameterBlanksAndAmpersand", "john smith", " a&x.bat b ", "", "plink.bat", "", true},
    {"EachParameterEmptyPassword", "alice", "", "", "plink.cmd", "", true},
};

MORVANE_PRINTS_NAME(WrapperCase)

bool SamePath(const std::string& a, const std::string& b) {
    return ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
           CSTR_EQUAL;
}

// The system folder's interpreter: a 32-bit process on 64-bit Windows (and
// Wine) asks for System32 and is given the one of SysWOW64.
bool IsSystemInterpreter(const std::string& image) {
    char directory[MAX_PATH] = {};
    if (::GetSystemDirectoryA(directory, MAX_PATH) != 0 &&
        SamePath(image, std::string(directory) + "\\cmd.exe"))
        return true;
    return ::GetSystemWow64DirectoryA(directory, MAX_PATH) != 0 &&
           SamePath(image, std::string(directory) + "\\cmd.exe");
}

std::string ImageOf(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return "(process " + std::to_string(pid) + " is gone)";
    char image[MAX_PATH * 4] = {};
    DWORD size = sizeof image;
    const bool known = ::QueryFullProcessImageNameA(process, 0, image, &size) != FALSE;
    ::CloseHandle(process);
    return known ? std::string(image) : "(unknown)";
}

// The stage: the wrapper and x.bat, the wrapped client in a folder of its
// own, an impostor cmd.exe in the launcher's directory and on PATH, and the
// viewer.
class WrapperStage {
public:
    explicit WrapperStage(const WrapperCase& c) {
        const std::string client = m_scene.Dir("PuTTY dir");
        m_scene.PlaceStandin(client, "plink.exe");
        m_client = client + "\\plink.exe";
        const std::string folder =
            c.wrapperFolder.empty() ? m_scene.WorkDir() : m_scene.Dir(c.wrapperFolder);
        const std::string arguments =
            c.quotesEachParameter ? "\"%~1\" \"%~2\" \"%~3\" \"%~4\" \"%~5\" \"%~6\"" : "%*";
        m_scene.PlaceFile(folder, c.wrapper, "@\"" + m_client + "\" " + arguments + "\r\n");
        m_trace = m_scene.Root() + "\\x-ran.txt";
        m_scene.PlaceFile(m_scene.WorkDir(), "x.bat", "@echo x.bat ran>>\"" + m_trace + "\"\r\n");
        const std::string impostors = m_scene.Dir("impostors");
        m_scene.PlaceStandin(m_scene.WorkDir(), "cmd.exe");
        m_scene.PlaceStandin(impostors, "cmd.exe");
        m_scene.PlaceStandin(m_scene.WorkDir(), "vncviewer.exe");
        // Quoted, so that a ';' in the folder's name does not split the entry.
        m_scene.SetSearchPath(impostors + (c.wrapperFolder.empty() ? "" : ";\"" + folder + "\""));
    }

    LaunchScene& Scene() { return m_scene; }
    const std::string& Client() const { return m_client; }
    bool TraceLeft() const { return FileExists(m_trace); }

private:
    // The client stand-in ends after a few seconds, so that the interpreter that
    // runs the wrapper ends as well and would run whatever was smuggled in.
    const ScopedVariable m_lifetime{"MORVANE_STANDIN_LIFETIME_MS", "1500"};
    LaunchScene m_scene;
    std::string m_client;
    std::string m_trace;
};

std::vector<std::string> TunnelArguments(const WrapperCase& c) {
    return {"-2", c.userName + "@127.0.0.1", "-pw", c.password, "-L"};
}

std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + "]";
    return list;
}

// How long whatever a launcher started may take to end after it: an interpreter that runs a
// wrapper whose client lives 1.5 s, started under a loaded Wine.
constexpr DWORD kEndsWithinMs = 30000;

void TypeAndOk(LaunchScene& scene, const WrapperCase& c) {
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    scene.SetText(kUserName, c.userName);
    scene.SetText(kPassword, c.password);
    scene.ClickOk();
}

class BatchWrapper : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(BatchWrapper, DeliversTheWordsOrRefusesAndNeverRunsAnotherCommand) {
    const WrapperCase& c = GetParam();
    WrapperStage stage(c);
    LaunchScene& scene = stage.Scene();
    TypeAndOk(scene, c);

    if (!c.refusal.empty()) {
        HWND box = scene.Launcher().WaitForMessageBox();
        ASSERT_NE(box, nullptr) << "no message; started:" << Modules(scene.Records());
        ExpectStartError(scene, box, "Error starting Plink: " + c.refusal);
        // Nothing was started, and the window stays for another try.
        EXPECT_TRUE(scene.Records().empty()) << Modules(scene.Records());
        EXPECT_TRUE(scene.StandinProcesses().empty());
        ASSERT_TRUE(PressOk(box));
        ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
        EXPECT_TRUE(scene.Launcher().Running());
        EXPECT_TRUE(::IsWindow(scene.Frame()));
        // The user closes the window. Once the launcher has ended, and whatever it started (an
        // interpreter, and what that runs) has ended as well, nothing can start any more.
        scene.CloseAndExpectEnd();
        std::string waitedFor;
        EXPECT_TRUE(scene.WaitUntilNothingMoreStarts(kEndsWithinMs, &waitedFor))
            << "still running:" << waitedFor;
        EXPECT_TRUE(scene.Records().empty()) << Modules(scene.Records());
        EXPECT_TRUE(scene.StandinProcesses().empty());
        EXPECT_FALSE(stage.TraceLeft()) << "x.bat ran";
        return;
    }

    EXPECT_EQ(scene.Launcher().WaitForExit(), 0u);
    ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* client = FindStart(records, "\\PuTTY dir\\plink.exe");
    ASSERT_NE(client, nullptr) << Modules(records);
    EXPECT_EQ(FindStart(records, "\\cmd.exe"), nullptr) << "an impostor ran:" << Modules(records);
    EXPECT_EQ(ReceivedArguments(*client), TunnelArguments(c)) << client->cmdline;
    ASSERT_EQ(client->argv.size(), 7u) << client->cmdline;
    EXPECT_EQ(client->argv[6].substr(client->argv[6].find(':')), ":127.0.0.1:5901");

    // The wrapper ran in the system folder's interpreter. Once it has ended,
    // anything smuggled in would have run.
    HANDLE interpreter = ::OpenProcess(SYNCHRONIZE, FALSE, client->ppid);
    EXPECT_TRUE(IsSystemInterpreter(ImageOf(client->ppid))) << ImageOf(client->ppid);
    ASSERT_NE(interpreter, nullptr);
    EXPECT_EQ(::WaitForSingleObject(interpreter, 20000), WAIT_OBJECT_0)
        << "the interpreter did not end after the client";
    ::CloseHandle(interpreter);
    EXPECT_FALSE(stage.TraceLeft()) << "x.bat ran";
    EXPECT_EQ(scene.Records().size(), 2u) << Modules(scene.Records());
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchWrapper, ::testing::ValuesIn(kCases), morvane_cases::ByName());

// Without a wrapper nothing is refused: plink.exe gets every word as typed,
// the ones that a batch file cannot receive included.
class DirectClient : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(DirectClient, ReceivesEveryWordAsTyped) {
    const WrapperCase& c = GetParam();
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    TypeAndOk(scene, c);
    EXPECT_EQ(scene.Launcher().WaitForExit(), 0u);
    ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* client = FindStart(records, "\\work\\plink.exe");
    ASSERT_NE(client, nullptr) << Modules(records);
    EXPECT_EQ(client->ppid, scene.Launcher().Pid());
    EXPECT_EQ(ReceivedArguments(*client), TunnelArguments(c)) << client->cmdline;
    ASSERT_FALSE(client->argv.empty());
    EXPECT_EQ(client->argv[0], "plink");
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectClient, ::testing::ValuesIn(kCases), morvane_cases::ByName());

} // namespace

// Start-up of the real launcher: how the command line is cut into program name and tail, how
// the tail is read into address, port and sleep time, and how a rejected line is reported.
#include "command_tails.h"
#include "harness.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvane_test;

namespace {

using morvane_cases::ByName;
using morvane_cases::CommandTailCase;
using morvane_cases::TailVerdict;

// What a start must lead to: an "Error" box with this text, or the launcher window with
// these texts in its title and fields.
struct Expected {
    std::string message; // empty: a window
    std::string address;
    std::string port;
    std::string sleep;
};

Expected Message(const std::string& text) {
    return Expected{text, "", "", ""};
}

Expected Window(const std::string& address, const std::string& port,
                const std::string& sleep = "3000") {
    return Expected{"", address, port, sleep};
}

Expected ExpectedOf(const CommandTailCase& c) {
    if (c.verdict == TailVerdict::Window)
        return Window(c.address, c.port, std::to_string(c.sleepTime));
    return Message(c.message);
}

// Checks a rejected start: the box and its looks, no launcher window, exit status 0 after
// the box is dismissed, and no marker file made.
void ExpectRejected(LauncherWindow& launcher, const TempDir& dir, const std::string& message) {
    HWND box = launcher.WaitForBox();
    ASSERT_NE(box, nullptr) << "no message box: " << launcher.Describe();
    const MessageBoxInfo info = ReadMessageBox(box);
    EXPECT_EQ(info.caption, "Error");
    EXPECT_EQ(info.text, message);
    EXPECT_EQ(info.owner, nullptr) << "the box must have no owner window";
    EXPECT_EQ(info.buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(info.hasIcon);
    for (HWND window : launcher.Process().TopLevelWindows())
        EXPECT_FALSE(IsLauncherFrame(window)) << "a launcher window exists: " << TextOf(window);
    ASSERT_TRUE(PressOk(box));
    EXPECT_EQ(launcher.WaitForExit(), 0u);
    EXPECT_FALSE(PathExists(dir.File("defaults.cfg")));
}

// Checks an accepted start: the window shows the connection parameters; it is then closed
// and the launcher ends with status 0.
void ExpectWindow(LauncherWindow& launcher, const Expected& expected) {
    ASSERT_TRUE(launcher.WaitForFrame());
    for (HWND window : launcher.Process().TopLevelWindows())
        EXPECT_FALSE(IsMessageBox(window) && ::IsWindowVisible(window))
            << "unexpected box: " << ReadMessageBox(window).text;
    EXPECT_EQ(TextOf(launcher.Frame()), "Morvane " + expected.address + " " + expected.port);
    EXPECT_EQ(launcher.Text(kAddressCaption), expected.address);
    EXPECT_EQ(launcher.Text(kPortCaption), expected.port);
    EXPECT_EQ(launcher.Text(kSleepTime), expected.sleep);
    launcher.CloseAndExpectEnd();
}

void ExpectOutcome(LauncherWindow& launcher, const TempDir& dir, const Expected& expected) {
    ASSERT_TRUE(launcher.Process().Started());
    if (expected.message.empty())
        ExpectWindow(launcher, expected);
    else
        ExpectRejected(launcher, dir, expected.message);
}

// ---------------------------------------------------------------------------------------
// The program name and what follows it.

struct LineCase {
    const char* name;
    // Builds the whole command line from the program's path.
    std::string (*line)(const std::string& program);
    bool inBlankFolder; // a folder whose name holds blanks, else one without any
    Expected expected;
};

MORVANE_PRINTS_NAME(LineCase)

class CommandLineForm : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineForm, GivesTheTail) {
    const LineCase& c = GetParam();
    TempDir dir;
    // A copy in a folder of our choosing: the build tree's path may hold blanks, which would
    // cut an unquoted program name short.
    const std::string program =
        CopyLauncherTo(dir.Sub(c.inBlankFolder ? "the launcher folder" : "launcher"));
    ASSERT_EQ(program.find('"'), std::string::npos);
    ASSERT_EQ(program.find(' ') != std::string::npos, c.inBlankFolder) << program;
    const std::string line = c.line(program);
    SCOPED_TRACE("command line [" + line + "]");
    LauncherWindow launcher;
    launcher.StartLine(line, dir.Path(), kNoShowState, program);
    ExpectOutcome(launcher, dir, c.expected);
}

const LineCase kLineCases[] = {
    {"NoArguments", [](const std::string& p) { return Quoted(p); }, false,
     Message("Too few Arguments")},
    {"UnquotedNameOnly", [](const std::string& p) { return p; }, false,
     Message("Too few Arguments")},
    {"OnlyBlanksAndTabs", [](const std::string& p) { return Quoted(p) + "  \t \t  "; }, false,
     Message("Too few Arguments")},
    {"ControlCharactersAfterName",
     [](const std::string& p) { return Quoted(p) + "\x01\x1f 10.0.0.1"; }, false,
     Window("10.0.0.1", "5901")},
    {"QuotedPathWithBlanksThenTwoBlanks",
     [](const std::string& p) { return Quoted(p) + "  10.0.0.1:5900"; }, true,
     Window("10.0.0.1", "5900")},
    {"MissingClosingQuote", [](const std::string& p) { return "\"" + p + " 10.0.0.1:5900"; }, true,
     Message("Too few Arguments")},
    {"ClosingQuoteFollowedByAddress", [](const std::string& p) { return Quoted(p) + "10.0.0.1"; },
     false, Window("10.0.0.1", "5901")},
    {"UnquotedNameTabAddress", [](const std::string& p) { return p + "\t10.0.0.1"; }, false,
     Window("10.0.0.1", "5901")},
    {"UnquotedNameTabAddressAndSleep",
     [](const std::string& p) { return p + "\t\t10.0.0.1:7 250"; }, false,
     Window("10.0.0.1", "5907", "250")},
    {"TrailingBlank", [](const std::string& p) { return Quoted(p) + " 10.0.0.1 "; }, false,
     Window("10.0.0.1", "5901")},
};

INSTANTIATE_TEST_SUITE_P(StartUp, CommandLineForm, ::testing::ValuesIn(kLineCases), ByName());

// ---------------------------------------------------------------------------------------
// The tail, read into the connection parameters: every row of the shared table.

class ConnectionParameters : public ::testing::TestWithParam<CommandTailCase> {};

TEST_P(ConnectionParameters, AreReadFromTheTail) {
    const CommandTailCase& c = GetParam();
    SCOPED_TRACE("tail [" + c.tail + "]");
    TempDir dir;
    LauncherWindow launcher;
    launcher.Start(c.tail, dir.Path());
    ExpectOutcome(launcher, dir, ExpectedOf(c));
}

INSTANTIATE_TEST_SUITE_P(Tail, ConnectionParameters,
                         ::testing::ValuesIn(morvane_cases::CommandTails()), ByName());

// A rejected line ends before the marker is looked at: an existing one stays as it is.
TEST(StartUp, RejectedLineLeavesMarkerAlone) {
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    WriteWholeFile(marker, "kept");
    const FILETIME written = LastWriteTime(marker);
    LauncherWindow launcher;
    launcher.Start("10.0.0.1:0", dir.Path());
    HWND box = launcher.WaitForBox();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(PressOk(box));
    EXPECT_EQ(launcher.WaitForExit(), 0u);
    ASSERT_TRUE(FileExists(marker));
    EXPECT_EQ(ReadWholeFile(marker), "kept");
    const FILETIME after = LastWriteTime(marker);
    EXPECT_EQ(CompareFileTime(&written, &after), 0);
}

// The launcher stays in its box until the user answers it.
TEST(StartUp, RejectedLineWaitsForTheBox) {
    TempDir dir;
    LauncherWindow launcher;
    launcher.Start("abc", dir.Path());
    HWND box = launcher.WaitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(launcher.WaitForExit(500), kStillRunning);
    ASSERT_TRUE(PressOk(box));
    EXPECT_EQ(launcher.WaitForExit(), 0u);
}

// The show state given by the starter reaches the window.
struct ShowCase {
    const char* name;
    int showState;
    bool visible;
    bool minimised;
};

MORVANE_PRINTS_NAME(ShowCase)

class ShowState : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowState, IsTheStartersShowState) {
    const ShowCase& c = GetParam();
    TempDir dir;
    LauncherWindow launcher;
    // Open returns once the launcher's message loop first waits for input: the window is
    // shown before that.
    ASSERT_TRUE(launcher.Open("10.0.0.5:2", dir.Path(), c.showState));
    EXPECT_TRUE(launcher.Process().WaitForIdle());
    EXPECT_EQ(::IsWindowVisible(launcher.Frame()) != FALSE, c.visible);
    EXPECT_EQ(IsShownMinimised(launcher.Frame()), c.minimised);
    launcher.CloseAndExpectEnd();
}

const ShowCase kShowCases[] = {
    {"NoneGiven", kNoShowState, true, false},
    {"Normal", SW_SHOWNORMAL, true, false},
    {"Minimised", SW_SHOWMINIMIZED, true, true},
    {"MinimisedNotActive", SW_SHOWMINNOACTIVE, true, true},
    {"Hidden", SW_HIDE, false, false},
};

INSTANTIATE_TEST_SUITE_P(StartUp, ShowState, ::testing::ValuesIn(kShowCases), ByName());

} // namespace

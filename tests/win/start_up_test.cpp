// Start-up of the real launcher: how the command line is cut into program name and tail, how
// the tail is read into address, port and sleep time, and how a rejected line is reported.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvane_test;

namespace {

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

constexpr int kAddressLabel = 700;
constexpr int kPortLabel = 800;
constexpr int kSleepTimeEdit = 1200;

// Checks a rejected start: the box and its looks, no launcher window, exit status 0 after
// the box is dismissed, and no marker file made.
void ExpectRejected(LaunchedProcess& launcher, const TempDir& dir, const std::string& message) {
    HWND box = launcher.WaitForMessageBox();
    ASSERT_NE(box, nullptr) << "no message box: " << launcher.Describe();
    const MessageBoxInfo info = ReadMessageBox(box);
    EXPECT_EQ(info.caption, "Error");
    EXPECT_EQ(info.text, message);
    EXPECT_EQ(info.owner, nullptr) << "the box must have no owner window";
    EXPECT_EQ(info.buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(info.hasIcon);
    for (HWND window : launcher.TopLevelWindows())
        EXPECT_FALSE(IsLauncherFrame(window)) << "a launcher window exists: " << TextOf(window);
    ASSERT_TRUE(PressOk(box));
    EXPECT_EQ(launcher.WaitForExit(), 0u);
    EXPECT_FALSE(PathExists(dir.File("defaults.cfg")));
}

// Checks an accepted start: the window shows the connection parameters; it is then closed
// and the launcher ends with status 0.
void ExpectWindow(LaunchedProcess& launcher, const Expected& expected) {
    HWND frame = launcher.WaitForLauncherWindow();
    ASSERT_NE(frame, nullptr) << "no launcher window: " << launcher.Describe();
    for (HWND window : launcher.TopLevelWindows())
        EXPECT_FALSE(IsMessageBox(window) && ::IsWindowVisible(window))
            << "unexpected box: " << ReadMessageBox(window).text;
    EXPECT_EQ(TextOf(frame), "Morvane " + expected.address + " " + expected.port);
    EXPECT_EQ(TextOf(ChildWithId(frame, kAddressLabel)), expected.address);
    EXPECT_EQ(TextOf(ChildWithId(frame, kPortLabel)), expected.port);
    EXPECT_EQ(TextOf(ChildWithId(frame, kSleepTimeEdit)), expected.sleep);
    PostClose(frame);
    EXPECT_EQ(launcher.WaitForExit(), 0u);
}

void ExpectOutcome(LaunchedProcess& launcher, const TempDir& dir, const Expected& expected) {
    ASSERT_TRUE(launcher.Started());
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
    bool inBlankFolder; // run a copy that lies in a folder whose name holds blanks
    Expected expected;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineForm : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineForm, GivesTheTail) {
    const LineCase& c = GetParam();
    TempDir dir;
    std::string program = LauncherPath();
    if (c.inBlankFolder)
        program = CopyLauncherTo(dir.Sub("the launcher folder"));
    ASSERT_EQ(program.find('"'), std::string::npos);
    const std::string line = c.line(program);
    SCOPED_TRACE("command line [" + line + "]");
    LaunchedProcess launcher = LaunchedProcess::Start(line, dir.Path(), kNoShowState, program);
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

INSTANTIATE_TEST_SUITE_P(StartUp, CommandLineForm, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// The tail, read into the connection parameters.

struct TailCase {
    const char* name;
    std::string tail;
    Expected expected;
};

void PrintTo(const TailCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionParameters : public ::testing::TestWithParam<TailCase> {};

TEST_P(ConnectionParameters, AreReadFromTheTail) {
    const TailCase& c = GetParam();
    SCOPED_TRACE("tail [" + c.tail + "]");
    TempDir dir;
    LaunchedProcess launcher = StartLauncher(c.tail, dir.Path());
    ExpectOutcome(launcher, dir, c.expected);
}

const std::string k97Zeros(97, '0');

const TailCase kTailCases[] = {
    // Address and port.
    {"AddressOnly", "10.0.0.1", Window("10.0.0.1", "5901")},
    {"Port", "10.0.0.1:5900", Window("10.0.0.1", "5900")},
    {"DisplayNumber", "10.0.0.1:7", Window("10.0.0.1", "5907")},
    {"DisplayNumberWithLeadingZero", "10.0.0.1:09", Window("10.0.0.1", "59009")},
    {"DisplayNumberWithTrailingLetter", "10.0.0.1:5x", Window("10.0.0.1", "5905x")},
    {"DisplayNumberWithPlus", "10.0.0.1:+3", Window("10.0.0.1", "590+3")},
    {"PortTen", "10.0.0.1:10", Window("10.0.0.1", "10")},
    {"PortWithoutUpperBound", "10.0.0.1:70000", Window("10.0.0.1", "70000")},
    {"PortWithTrailingLetter", "10.0.0.1:5900x", Window("10.0.0.1", "5900x")},
    {"PortWithSecondColon", "10.0.0.1:5900:1", Window("10.0.0.1", "5900:1")},
    {"TabDoesNotSeparate", "10.0.0.1:5900\t250", Window("10.0.0.1", "5900\t250")},
    {"EmptyPort", "10.0.0.1:", Message("Invalid port number ")},
    {"EmptyPortThenSleep", "10.0.0.1: 500", Message("Invalid port number ")},
    {"PortZero", "10.0.0.1:0", Message("Invalid port number 0")},
    {"NegativePort", "10.0.0.1:-1", Message("Invalid port number -1")},
    {"PortNotANumber", "10.0.0.1:abc", Message("Invalid port number abc")},
    // The port field holds 11 characters: longer port texts, and display numbers whose
    // "590" form would be longer, are rejected with the port text as given.
    {"PortOfElevenCharacters", "10.0.0.1:00000005900", Window("10.0.0.1", "00000005900")},
    {"PortOfTwelveCharacters", "10.0.0.1:000000005900",
     Message("Invalid port number 000000005900")},
    {"LongPortText", "10.0.0.1:5900123456789x 250", Message("Invalid port number 5900123456789x")},
    {"DisplayNumberFillingThePortField", "10.0.0.1:00000001", Window("10.0.0.1", "59000000001")},
    {"DisplayNumberTooLongForThePortField", "10.0.0.1:000000001",
     Message("Invalid port number 000000001")},
    // The message has room for 99 characters.
    {"VeryLongPortTextCutInMessage", "10.0.0.1:" + std::string(120, '7'),
     Message("Invalid port number " + std::string(79, '7'))},
    // Sleep time.
    {"SleepTime", "10.0.0.1 500", Window("10.0.0.1", "5901", "500")},
    {"PortAndSleepTime", "10.0.0.1:5900 250", Window("10.0.0.1", "5900", "250")},
    {"TwoBlanksBeforeSleepTime", "10.0.0.1:5900  250", Window("10.0.0.1", "5900", "250")},
    {"WordsAfterSleepTime", "10.0.0.1:5900 250 x", Window("10.0.0.1", "5900", "250")},
    {"SleepTimeNotANumber", "10.0.0.1:5900 abc", Window("10.0.0.1", "5900")},
    {"SleepTimeZero", "10.0.0.1:5900 0", Window("10.0.0.1", "5900")},
    {"SleepTimeNegative", "10.0.0.1:5900 -20", Window("10.0.0.1", "5900")},
    {"SleepTimeWrapsToOne", "10.0.0.1:5900 4294967297", Window("10.0.0.1", "5900", "1")},
    {"SleepTimeWrapsNegative", "10.0.0.1:5900 3000000000", Window("10.0.0.1", "5900")},
    {"SleepTimeWithLeadingZero", "10.0.0.1 0500", Window("10.0.0.1", "5901", "500")},
    {"ColonAfterBlankIsSleepText", "10.0.0.1 :5900", Window("10.0.0.1", "5901")},
    // The sleep text holds 99 characters: the 100th digit is cut off, so 257 is read as 25.
    {"SleepTextOf99Characters", "10.0.0.1 " + k97Zeros + "25", Window("10.0.0.1", "5901", "25")},
    {"SleepTextCutAfter99Characters", "10.0.0.1 " + k97Zeros + "257",
     Window("10.0.0.1", "5901", "25")},
    // Lines far longer than any field: only what fits is read.
    {"VeryLongSleepText", "10.0.0.1:5900 " + std::string(3998, '0') + "77",
     Window("10.0.0.1", "5900")},
    {"VeryLongAddressPiece", "10.0.0.1" + std::string(4000, '1') + ":5900 250",
     Message("Invalid IP address 10.0.0.111111111")},
    // Address.
    {"AllOnesAddress", "255.255.255.255", Message("Invalid IP address 255.255.255.255")},
    {"AllOnesAsOneNumber", "4294967295", Message("Invalid IP address 4294967295")},
    {"AllOnesWithHexPart", "0xff.255.255.255", Message("Invalid IP address 0xff.255.255.255")},
    {"AddressPartTooLarge", "10.0.0.256", Message("Invalid IP address 10.0.0.256")},
    {"HostName", "localhost:5900", Message("Invalid IP address localhost")},
    {"EmptyAddress", ":5900", Message("Invalid IP address ")},
    {"AddressTestedBeforePort", "abc:0", Message("Invalid IP address abc")},
    {"TwoPartAddressStaysAsTyped", "10.1", Window("10.1", "5901")},
    {"HexAddressStaysAsTyped", "0x0a.0.0.1:5900", Window("0x0a.0.0.1", "5900")},
    {"AddressCutAfterSixteen", "10.10.10.10.10.10.10",
     Message("Invalid IP address 10.10.10.10.10.1")},
    {"AddressOfSixteenCharacters", "0x0a.0x00.0x00.1:5900", Window("0x0a.0x00.0x00.1", "5900")},
    {"RestIgnoredAfterSeventeenthCharacter", "0x0a.0x00.0x00.01:5900 250",
     Window("0x0a.0x00.0x00.0", "5901")},
    {"SeventeenthCharacterColon", "0x0a.0x00.0x00.1:7 250",
     Window("0x0a.0x00.0x00.1", "5907", "250")},
};

INSTANTIATE_TEST_SUITE_P(Tail, ConnectionParameters, ::testing::ValuesIn(kTailCases),
                         [](const ::testing::TestParamInfo<TailCase>& info) {
                             return std::string(info.param.name);
                         });

// A rejected line ends before the marker is looked at: an existing one stays as it is.
TEST(StartUp, RejectedLineLeavesMarkerAlone) {
    TempDir dir;
    const std::string marker = dir.File("defaults.cfg");
    WriteWholeFile(marker, "kept");
    const FILETIME written = LastWriteTime(marker);
    LaunchedProcess launcher = StartLauncher("10.0.0.1:0", dir.Path());
    HWND box = launcher.WaitForMessageBox();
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
    LaunchedProcess launcher = StartLauncher("abc", dir.Path());
    HWND box = launcher.WaitForMessageBox();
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

void PrintTo(const ShowCase& c, std::ostream* os) {
    *os << c.name;
}

class ShowState : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowState, IsTheStartersShowState) {
    const ShowCase& c = GetParam();
    TempDir dir;
    LaunchedProcess launcher = StartLauncher("10.0.0.5:2", dir.Path(), c.showState);
    HWND frame = launcher.WaitForLauncherWindow();
    ASSERT_NE(frame, nullptr);
    // The window is shown before the launcher's message loop first waits for input.
    EXPECT_TRUE(launcher.WaitForIdle());
    EXPECT_EQ(::IsWindowVisible(frame) != FALSE, c.visible);
    EXPECT_EQ(IsShownMinimised(frame), c.minimised);
    PostClose(frame);
    EXPECT_EQ(launcher.WaitForExit(), 0u);
}

const ShowCase kShowCases[] = {
    {"NoneGiven", kNoShowState, true, false},
    {"Normal", SW_SHOWNORMAL, true, false},
    {"Minimised", SW_SHOWMINIMIZED, true, true},
    {"MinimisedNotActive", SW_SHOWMINNOACTIVE, true, true},
    {"Hidden", SW_HIDE, false, false},
};

INSTANTIATE_TEST_SUITE_P(StartUp, ShowState, ::testing::ValuesIn(kShowCases),
                         [](const ::testing::TestParamInfo<ShowCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

// The command lines that Ok hands to the tunnel client and to the viewer, as
// the started programs receive them: the whole line, and the words their C
// run-time splits it into.
#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

using namespace morvane_test;

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct CommandLineCase {
    const char* name;
    std::string arguments; // the launcher's command line, without the sleep time
    std::string userName;
    std::string password;
    bool tightVnc;
    // {port} stands for the local port drawn at Ok.
    std::string tunnelLine;
    std::vector<std::string> tunnelWords; // as split by the client, its own name first
};

MORVANE_PRINTS_NAME(CommandLineCase)

const std::string k45 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";
const std::string k50 = k45 + "TUVWX";

const CommandLineCase kCases[] = {
    {"Plain",
     "127.0.0.1",
     "alice",
     "secret",
     false,
     "plink -2 alice@127.0.0.1 -pw secret -L {port}:127.0.0.1:5901",
     {"plink", "-2", "alice@127.0.0.1", "-pw", "secret", "-L", "{port}:127.0.0.1:5901"}},
    {"TightVncWithDisplayNumber",
     "127.0.0.1:2",
     "bob",
     "pw",
     true,
     "plink -2 bob@127.0.0.1 -pw pw -L {port}:127.0.0.1:5902",
     {"plink", "-2", "bob@127.0.0.1", "-pw", "pw", "-L", "{port}:127.0.0.1:5902"}},
    {"TightVncWithPort",
     "127.0.0.1:5999",
     "carol",
     "x",
     true,
     "plink -2 carol@127.0.0.1 -pw x -L {port}:127.0.0.1:5999",
     {"plink", "-2", "carol@127.0.0.1", "-pw", "x", "-L", "{port}:127.0.0.1:5999"}},
    // The port text is carried as read, whatever it holds besides the number.
    {"PortTextWithQuote",
     "127.0.0.1:5900\"x",
     "gina",
     "pw",
     false,
     "plink -2 gina@127.0.0.1 -pw pw -L \"{port}:127.0.0.1:5900\\\"x\"",
     {"plink", "-2", "gina@127.0.0.1", "-pw", "pw", "-L", "{port}:127.0.0.1:5900\"x"}},
    {"DisplayNumberWithLetter",
     "127.0.0.1:5x",
     "hank",
     "pw",
     true,
     "plink -2 hank@127.0.0.1 -pw pw -L {port}:127.0.0.1:5905x",
     {"plink", "-2", "hank@127.0.0.1", "-pw", "pw", "-L", "{port}:127.0.0.1:5905x"}},
    {"BlanksAreQuoted",
     "127.0.0.1",
     "John Smith",
     "two words",
     false,
     "plink -2 \"John Smith@127.0.0.1\" -pw \"two words\" -L {port}:127.0.0.1:5901",
     {"plink", "-2", "John Smith@127.0.0.1", "-pw", "two words", "-L", "{port}:127.0.0.1:5901"}},
    // q"uo\"te\ : the quote escaped, the backslash before a quote doubled
    // and escaped, the trailing backslash doubled before the closing quote.
    {"QuotesAndBackslashes",
     "127.0.0.1",
     "dave",
     "q\"uo\\\"te\\",
     false,
     "plink -2 dave@127.0.0.1 -pw \"q\\\"uo\\\\\\\"te\\\\\" -L {port}:127.0.0.1:5901",
     {"plink", "-2", "dave@127.0.0.1", "-pw", "q\"uo\\\"te\\", "-L", "{port}:127.0.0.1:5901"}},
    {"BackslashesAloneStayAsTyped",
     "127.0.0.1",
     "dom\\user",
     "C:\\dir\\",
     false,
     "plink -2 dom\\user@127.0.0.1 -pw C:\\dir\\ -L {port}:127.0.0.1:5901",
     {"plink", "-2", "dom\\user@127.0.0.1", "-pw", "C:\\dir\\", "-L", "{port}:127.0.0.1:5901"}},
    {"TabIsQuoted",
     "127.0.0.1",
     "erin",
     "a\tb",
     false,
     "plink -2 erin@127.0.0.1 -pw \"a\tb\" -L {port}:127.0.0.1:5901",
     {"plink", "-2", "erin@127.0.0.1", "-pw", "a\tb", "-L", "{port}:127.0.0.1:5901"}},
    {"EmptyPassword",
     "127.0.0.1",
     "frank",
     "",
     false,
     "plink -2 frank@127.0.0.1 -pw \"\" -L {port}:127.0.0.1:5901",
     {"plink", "-2", "frank@127.0.0.1", "-pw", "", "-L", "{port}:127.0.0.1:5901"}},
    {"EmptyUserName",
     "127.0.0.1",
     "",
     "pw",
     false,
     "plink -2 @127.0.0.1 -pw pw -L {port}:127.0.0.1:5901",
     {"plink", "-2", "@127.0.0.1", "-pw", "pw", "-L", "{port}:127.0.0.1:5901"}},
    // 0177.0000.0000.1 is 127.0.0.1 in 16 characters: word 2 has 62.
    {"LongestLoginWordIsWhole",
     "0177.0000.0000.1",
     k45,
     "pw",
     false,
     "plink -2 " + k45 + "@0177.0000.0000.1 -pw pw -L {port}:0177.0000.0000.1:5901",
     {"plink", "-2", k45 + "@0177.0000.0000.1", "-pw", "pw", "-L", "{port}:0177.0000.0000.1:5901"}},
    {"FieldsReadTo45Characters",
     "127.0.0.1",
     k50,
     k50,
     false,
     "plink -2 " + k45 + "@127.0.0.1 -pw " + k45 + " -L {port}:127.0.0.1:5901",
     {"plink", "-2", k45 + "@127.0.0.1", "-pw", k45, "-L", "{port}:127.0.0.1:5901"}},
    // Characters of the ANSI code page beyond ASCII pass byte for byte.
    {"AnsiCharacters",
     "127.0.0.1",
     "j\xFCrgen",
     "caf\xE9 \xDF",
     false,
     "plink -2 j\xFCrgen@127.0.0.1 -pw \"caf\xE9 \xDF\" -L {port}:127.0.0.1:5901",
     {"plink", "-2", "j\xFCrgen@127.0.0.1", "-pw", "caf\xE9 \xDF", "-L", "{port}:127.0.0.1:5901"}},
};

class LaunchCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(LaunchCommandLine, TunnelAndViewerReceiveTheirWords) {
    const CommandLineCase& c = GetParam();
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(scene.Start(c.arguments + " 1"));
    scene.SetText(kUserName, c.userName);
    scene.SetText(kPassword, c.password);
    scene.SelectFamily(c.tightVnc);

    const uint32_t first = static_cast<uint32_t>(std::time(nullptr));
    scene.ClickOk();
    const DWORD exitCode = scene.Launcher().WaitForExit();
    const uint32_t last = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(exitCode, 0u);
    ASSERT_TRUE(scene.WaitForRecords(2));

    const std::vector<StartRecord> records = scene.Records();
    ASSERT_EQ(records.size(), 2u);
    const StartRecord* tunnel = FindStart(records, "\\plink.exe");
    const StartRecord* viewer = FindStart(records, "\\vncviewer.exe");
    ASSERT_NE(tunnel, nullptr);
    ASSERT_NE(viewer, nullptr);

    // The port is drawn from the second in which Ok ran (a later draw of it when the tunnel
    // of a test beside this one listens on an earlier one).
    ASSERT_EQ(tunnel->argv.size(), 7u) << tunnel->cmdline;
    const int32_t port = std::atoi(tunnel->argv[6].c_str());
    const std::vector<int32_t> ports = LocalPortChoicesBetween(first, last);
    EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end())
        << "port " << port << " is not drawn from any second of the Ok";

    const std::string portText = std::to_string(port);
    EXPECT_EQ(tunnel->cmdline, Replace(c.tunnelLine, "{port}", portText));
    std::vector<std::string> words;
    for (const std::string& word : c.tunnelWords)
        words.push_back(Replace(word, "{port}", portText));
    EXPECT_EQ(tunnel->argv, words);

    const std::string target = "localhost:" + std::to_string(c.tightVnc ? port - 5900 : port);
    EXPECT_EQ(viewer->cmdline, "vncviewer.exe " + target);
    EXPECT_EQ(viewer->argv, (std::vector<std::string>{"vncviewer.exe", target}));

    // Both were started by the launcher itself, in its own directory.
    EXPECT_EQ(tunnel->ppid, scene.Launcher().Pid());
    EXPECT_EQ(viewer->ppid, scene.Launcher().Pid());
    EXPECT_EQ(tunnel->cwd, scene.WorkDir());
    EXPECT_EQ(viewer->cwd, scene.WorkDir());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchCommandLine, ::testing::ValuesIn(kCases),
                         morvane_cases::ByName());

// Oks within one second that draw the same port, unless its tunnel still listens:
// live_tunnel_test.cpp (LaunchRepeat), which runs on its own.

} // namespace

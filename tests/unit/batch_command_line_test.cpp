// Tunnel words through a batch-file wrapper: the line built for the command
// interpreter, read by a model of cmd (cmd_model.h) and then by the client's
// C run-time (windows_argv.h), gives the client the typed words, or the start
// is refused for a character that cmd cannot carry.
#include "launch/batch_command_line.h"
#include "launch/candidate_starter.h"
#include "launch/command_line.h"
#include "launch/crt_errno.h"
#include "launch/viewer_words.h"
#include "tunnel/tunnel_words.h"
#include "launch/program_search.h"
#include "cmd_model.h"
#include "windows_argv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>
#include "named_cases.h"

namespace {

const char kScript[] = "C:\\Program Files (x86)\\Tools & more\\plink.bat";
const char kClient[] = "C:\\Program Files\\PuTTY\\plink.exe";

// PATH holds what would show if it were expanded into a word.
const CmdEnvironment kEnvironment = {
    {"PATH", "C:\\Windows;C:\\x&y"}, {"CD", "C:\\work"}, {"x", "expanded"}};

std::vector<std::string> TunnelWordsFor(const std::string& user, const std::string& password) {
    return {"plink", "-2", user + "@10.0.0.5", "-pw", password, "-L", "6038:10.0.0.5:5901"};
}

std::vector<const char*> Pointers(const std::vector<std::string>& words) {
    std::vector<const char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(word.c_str());
    return pointers;
}

// The batch line for the words after the program's name, or the refusal.
int32_t BatchLine(const std::vector<std::string>& words, std::string* line) {
    const std::vector<const char*> pointers = Pointers(words);
    char buffer[kCommandLineSize];
    const int32_t result = BuildBatchCommandLine(
        kScript, pointers.data() + 1, static_cast<int>(pointers.size()) - 1, buffer, sizeof buffer);
    *line = buffer;
    return result;
}

std::string Problems(const CmdRun& run) {
    std::string text;
    for (const std::string& problem : run.problems)
        text += "\n  " + problem;
    return text;
}

struct TypedCase {
    const char* name;
    std::string user;
    std::string password;
    int32_t refusal; // 0: the words arrive as typed
};

const TypedCase kTypedCases[] = {
    {"Ampersand", "alice", "pass&x.bat", 0},
    {"QuoteAndAmpersands", "alice", "a\"&x.bat&\"b", kRefusedDoubleQuote},
    {"Pipe", "alice", "pipe|x.bat", 0},
    {"Percent", "alice", "100%PATH%off", kRefusedPercentSign},
    {"CaretRedirectionsParentheses", "alice", "caret^hat<in>out(x)", 0},
    // Each of cmd's characters alone, so that every one of them must bring the quotes itself.
    {"CaretAlone", "alice", "caret^hat", 0},
    {"LessThanAlone", "alice", "in<x.bat", 0},
    {"GreaterThanAlone", "alice", "out>x.bat", 0},
    {"OpeningParenthesisAlone", "alice", "open(x", 0},
    {"ClosingParenthesisAlone", "alice", "close)x", 0},
    {"SemicolonAlone", "alice", "semi;colon", 0},
    {"CommaAlone", "alice", "one,two", 0},
    {"EqualsSignAlone", "alice", "eq=end", 0},
    {"Exclamation", "alice", "Passw0rd!", 0},
    {"DelayedExpansionName", "alice", "!x!", 0},
    {"DelimitersOfBatchArguments", "alice", "semi;colon,eq=end", 0},
    {"TrailingBackslash", "alice", "ends\\", 0},
    {"TrailingBackslashes", "alice", "C:\\dir\\\\", 0},
    {"Empty", "alice", "", 0},
    {"Blanks", "john smith", "open  sesame ", 0},
    {"Tabs", "alice", "\ttab\tbed\t", 0},
    {"AmpersandInUserName", "a&b", "pw", 0},
    {"PercentInUserName", "100%", "pw", kRefusedPercentSign},
    {"LonePercent", "alice", "50%", kRefusedPercentSign},
    {"QuoteAlone", "alice", "\"", kRefusedDoubleQuote},
    {"CarriageReturn", "alice", "line\rbreak", kRefusedLineBreak},
    {"LineFeed", "alice", "line\nx.bat", kRefusedLineBreak},
    {"ControlCharacters", "alice",
     "a\x01\x0b\x0c\x1a\x1b\x7f"
     "b",
     0},
    {"AnsiCharacters", "j\xfcrgen", "caf\xe9\xa0\xff", 0},
    {"BackslashesInside", "dom\\user", "a\\b\\\\c", 0},
    {"Plain", "alice", "secret", 0},
};

MORVANE_PRINTS_NAME(TypedCase)

class BatchWords : public ::testing::TestWithParam<TypedCase> {};

TEST_P(BatchWords, ReachTheClientAsTypedOrAreRefused) {
    const TypedCase& c = GetParam();
    const std::vector<std::string> words = TunnelWordsFor(c.user, c.password);
    std::string line;
    const int32_t result = BatchLine(words, &line);
    EXPECT_EQ(result, c.refusal) << line;
    if (c.refusal != 0) {
        EXPECT_EQ(line, "") << "a refused start writes no line";
        return;
    }
    std::vector<std::string> expected = words;
    expected[0] = kClient;
    for (WrapperForm form : {WrapperForm::AllArguments, WrapperForm::QuotedParameters}) {
        const CmdRun run = RunBatchWrapper(line, kEnvironment, kClient, form);
        EXPECT_TRUE(run.problems.empty()) << line << Problems(run);
        EXPECT_EQ(run.script, kScript) << line;
        EXPECT_EQ(SplitWindowsCommandLine(run.clientLine), expected)
            << line << "\nclient line: " << run.clientLine;
    }
}

INSTANTIATE_TEST_SUITE_P(Typed, BatchWords, ::testing::ValuesIn(kTypedCases),
                         morvane_cases::ByName());

// The model is only worth its verdicts if it finds what goes wrong: the lines
// that reach cmd without these rules.
TEST(CmdModel, FindsWhatTheRunTimeQuotingLetsThrough) {
    struct Case {
        std::string password;
        std::string problem;  // a problem reported, or
        std::string received; // the client's password word when nothing is reported
    } cases[] = {
        {"pass&x.bat", "command: '&' outside quotes", ""},
        {"pipe|x.bat", "command: '|' outside quotes", ""},
        {"caret^hat<in>out(x)", "command: '<' outside quotes", ""},
        {"a\"&x.bat&\"b", "command: '&' outside quotes", ""},
        // PATH's value comes in unquoted, and with it its '&'.
        {"100%PATH%off", "command: '&' outside quotes", ""},
        {"100%x%off", "", "100expandedoff"},
        {"100%nothing%x%off", "", "100%nothingexpandedoff"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words = TunnelWordsFor("alice", c.password);
        const std::vector<const char*> pointers = Pointers(words);
        char runTimeLine[kCommandLineSize];
        ASSERT_TRUE(JoinCommandWords(pointers.data() + 1, static_cast<int>(words.size()) - 1,
                                     runTimeLine, sizeof runTimeLine));
        const std::string line = std::string("cmd.exe /d /e:ON /v:OFF /s /c \"\"") + kScript +
                                 "\" " + runTimeLine + "\"";
        const CmdRun run = RunBatchWrapper(line, kEnvironment, kClient);
        if (!c.problem.empty()) {
            EXPECT_NE(std::find(run.problems.begin(), run.problems.end(), c.problem),
                      run.problems.end())
                << line << Problems(run);
            continue;
        }
        EXPECT_TRUE(run.problems.empty()) << line << Problems(run);
        const std::vector<std::string> received = SplitWindowsCommandLine(run.clientLine);
        ASSERT_EQ(received.size(), words.size()) << run.clientLine;
        EXPECT_EQ(received[4], c.received) << run.clientLine;
    }
}

// A wrapper that quotes each parameter itself ("%~1") puts a quote after a
// trailing backslash, which escapes it for the run-time unless the word came
// in quotes with the backslash doubled.
TEST(CmdModel, AWrapperThatQuotesItsParametersNeedsTrailingBackslashesDoubled) {
    const std::string start = std::string("cmd.exe /d /e:ON /v:OFF /s /c \"\"") + kScript + "\" ";
    const CmdRun plain =
        RunBatchWrapper(start + "C:\\dir\\ next\"", {}, kClient, WrapperForm::QuotedParameters);
    EXPECT_NE(SplitWindowsCommandLine(plain.clientLine),
              (std::vector<std::string>{kClient, "C:\\dir\\", "next"}))
        << plain.clientLine;
    const CmdRun quoted = RunBatchWrapper(start + "\"C:\\dir\\\\\" next\"", {}, kClient,
                                          WrapperForm::QuotedParameters);
    EXPECT_EQ(SplitWindowsCommandLine(quoted.clientLine),
              (std::vector<std::string>{kClient, "C:\\dir\\", "next"}))
        << quoted.clientLine;
}

TEST(CmdModel, NeedsEverySwitchAndFindsWhatEachPrevents) {
    const std::string command = std::string(" /c \"\"") + kScript + "\" \"Passw0rd!\"\"";
    struct Case {
        std::string switches;
        std::string problem;
    } cases[] = {
        {"/e:ON /v:OFF /s", "no /d: AutoRun commands of the registry run first"},
        {"/d /v:OFF /s", "no /e:ON: without command extensions %* is empty"},
        {"/d /e:ON /s", "no /v:OFF: delayed expansion of the registry reads '!'"},
        {"/d /e:ON /v:OFF", "no /s: which quotes stay depends on the files there"},
    };
    for (const Case& c : cases) {
        const CmdRun run = RunBatchWrapper("cmd.exe " + c.switches + command, {}, kClient);
        EXPECT_NE(std::find(run.problems.begin(), run.problems.end(), c.problem),
                  run.problems.end())
            << c.switches << Problems(run);
    }
    const CmdRun delayed = RunBatchWrapper("cmd.exe /d /e:ON /s" + command, {}, kClient);
    EXPECT_EQ(SplitWindowsCommandLine(delayed.clientLine),
              (std::vector<std::string>{kClient, "Passw0rd"}));
    const CmdRun safe = RunBatchWrapper("cmd.exe /d /e:ON /v:OFF /s" + command, {}, kClient);
    EXPECT_TRUE(safe.problems.empty()) << Problems(safe);
    EXPECT_EQ(SplitWindowsCommandLine(safe.clientLine),
              (std::vector<std::string>{kClient, "Passw0rd!"}));
}

TEST(BatchCommandLine, TheScriptPathIsCarriedOrRefusedLikeAWord) {
    const char* words[] = {"-2"};
    char line[kCommandLineSize];
    struct Case {
        const char* script;
        int32_t result;
    } cases[] = {
        {".\\plink.bat", 0},
        {"C:\\a;b,c=d (e) & f ^ g !h!\\plink.cmd", 0},
        {"C:\\100%\\plink.bat", kRefusedPercentSign},
        {"C:\\q\"\\plink.bat", kRefusedDoubleQuote},
        {"C:\\a\nb\\plink.bat", kRefusedLineBreak},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildBatchCommandLine(c.script, words, 1, line, sizeof line), c.result)
            << c.script;
        if (c.result != 0)
            continue;
        const CmdRun run = RunBatchWrapper(line, kEnvironment, kClient);
        EXPECT_TRUE(run.problems.empty()) << line << Problems(run);
        EXPECT_EQ(run.script, c.script) << line;
        EXPECT_EQ(SplitWindowsCommandLine(run.clientLine),
                  (std::vector<std::string>{kClient, "-2"}));
    }
}

TEST(BatchCommandLine, TheFirstCharacterThatCannotBeCarriedNamesTheRefusal) {
    EXPECT_EQ(BatchTextRefusal("plain &|<>^()!;,= \t"), 0);
    EXPECT_EQ(BatchTextRefusal("a%b\"c"), kRefusedPercentSign);
    EXPECT_EQ(BatchTextRefusal("a\"b%c"), kRefusedDoubleQuote);
    EXPECT_EQ(BatchTextRefusal("a\nb\"c"), kRefusedLineBreak);
    const char* words[] = {"ok", "50%", "q\""};
    char line[kCommandLineSize];
    EXPECT_EQ(BuildBatchCommandLine(kScript, words, 3, line, sizeof line), kRefusedPercentSign);
}

TEST(BatchCommandLine, ALineThatDoesNotFitIsReported) {
    const std::string longWord(990, 'w');
    const char* words[] = {longWord.c_str()};
    char line[kCommandLineSize];
    EXPECT_EQ(BuildBatchCommandLine(kScript, words, 1, line, sizeof line), kCrtE2BIG);
    EXPECT_LT(std::string(line).size(), sizeof line);
}

// Every refusal names its character within the 99 characters of the message.
TEST(BatchCommandLine, RefusalsHaveMessagesThatNameTheCharacter) {
    struct Case {
        int32_t refusal;
        const char* text;
    } cases[] = {
        {kRefusedDoubleQuote, "A batch file cannot receive a double quote (\") intact"},
        {kRefusedPercentSign, "A batch file cannot receive a percent sign (%) intact"},
        {kRefusedLineBreak, "A batch file cannot receive a line break intact"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(SpawnErrorMessage(c.refusal), c.text);
        EXPECT_LE(std::string("Error starting Plink: ").size() + std::string(c.text).size(), 99u);
    }
}

TEST(CandidateRules, BatchFilesAreKnownByTheirNameInAnyCase) {
    struct Case {
        const char* path;
        bool batch;
    } cases[] = {
        {".\\plink.bat", true},
        {".\\plink.cmd", true},
        {"C:\\x\\PLINK.BAT", true},
        {"C:\\x\\plink.Cmd", true},
        {"C:\\x\\plink.bat.", true},
        {"C:\\x\\plink.cmd . ", true},
        {".\\plink.exe", false},
        {".\\plink.com", false},
        {"C:\\x.bat\\plink.exe", false},
        {"plink.batx", false},
        {"bat", false},
        {"", false},
        {".\\plink.exe.", false},
        {"C:\\x\\plink.bat\\", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsBatchFile(c.path), c.batch) << c.path;
}

// What the system is asked to start.
class RecordingStarter : public ProgramStarter {
public:
    bool CanReadAttributes(const char* path) override { return m_files.count(path) != 0; }
    int32_t Start(const char* path, const char* commandLine) override {
        m_starts.push_back({path, commandLine});
        return m_files.at(path);
    }
    std::map<std::string, int32_t> m_files;
    std::vector<std::pair<std::string, std::string>> m_starts;
};

const char kInterpreter[] = "C:\\Windows\\System32\\cmd.exe";

TEST(CandidateStarter, ProgramsGetTheRunTimeLineByteForByte) {
    const std::vector<std::string> words = TunnelWordsFor("alice", "pass&x.bat");
    const std::vector<const char*> pointers = Pointers(words);
    RecordingStarter system;
    system.m_files[".\\plink.exe"] = 0;
    system.m_files[kInterpreter] = 0;
    CandidateStarter starter(&system, kInterpreter, pointers.data(), 7);
    EXPECT_EQ(StartProgram("plink", "the run-time line", nullptr, &starter), 0);
    ASSERT_EQ(system.m_starts.size(), 1u);
    EXPECT_EQ(system.m_starts[0].first, ".\\plink.exe");
    EXPECT_EQ(system.m_starts[0].second, "the run-time line");
}

TEST(CandidateStarter, BatchFilesRunInTheGivenInterpreterWithTheWords) {
    const std::vector<std::string> words = TunnelWordsFor("a&b", "caret^hat<in>out(x)");
    const std::vector<const char*> pointers = Pointers(words);
    for (const char* found : {"C:\\bin\\plink.bat", "C:\\bin\\PLINK.CMD"}) {
        RecordingStarter system;
        system.m_files[found] = kCrtENOEXEC; // would fail if started itself
        system.m_files[kInterpreter] = 0;
        CandidateStarter starter(&system, kInterpreter, pointers.data(), 7);
        EXPECT_EQ(StartProgram(found, "the run-time line", nullptr, &starter), 0);
        ASSERT_EQ(system.m_starts.size(), 1u);
        EXPECT_EQ(system.m_starts[0].first, kInterpreter);
        const CmdRun run = RunBatchWrapper(system.m_starts[0].second, kEnvironment, kClient);
        EXPECT_TRUE(run.problems.empty()) << system.m_starts[0].second << Problems(run);
        EXPECT_EQ(run.script, found);
        std::vector<std::string> expected = words;
        expected[0] = kClient;
        EXPECT_EQ(SplitWindowsCommandLine(run.clientLine), expected);
    }
}

// A refused batch file is a failed start like any other: nothing is started
// and the search ends there, in the current directory as along PATH.
TEST(CandidateStarter, ARefusedBatchFileStartsNothingAndEndsTheSearch) {
    const std::vector<std::string> words = TunnelWordsFor("alice", "a\"&x.bat&\"b");
    const std::vector<const char*> pointers = Pointers(words);
    for (const char* found : {".\\plink.bat", "C:\\first\\plink.cmd"}) {
        RecordingStarter system;
        system.m_files[found] = 0;
        system.m_files["C:\\second\\plink.exe"] = 0;
        system.m_files[kInterpreter] = 0;
        CandidateStarter starter(&system, kInterpreter, pointers.data(), 7);
        EXPECT_EQ(StartProgram("plink", "line", "C:\\first;C:\\second", &starter),
                  kRefusedDoubleQuote);
        EXPECT_TRUE(system.m_starts.empty()) << found;
    }
}

TEST(CandidateStarter, WithoutAKnownInterpreterNoBatchFileStarts) {
    const std::vector<std::string> words = TunnelWordsFor("alice", "pw");
    const std::vector<const char*> pointers = Pointers(words);
    RecordingStarter system;
    system.m_files[".\\plink.bat"] = 0;
    CandidateStarter starter(&system, nullptr, pointers.data(), 7);
    EXPECT_EQ(StartProgram("plink", "line", nullptr, &starter), kCrtENOENT);
    EXPECT_TRUE(system.m_starts.empty());
}

} // namespace

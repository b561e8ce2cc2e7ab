#include "launch/command_line.h"
#include "launch/crt_random.h"
#include "launch/viewer_words.h"
#include "tunnel/tunnel_words.h"
#include "windows_argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Generator, MatchesTheRunTimesSequence) {
    // The first draws of the run-time's generator for seed 1, as rand() gives them.
    CrtRandom generator(1);
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169};
    for (int32_t value : expected)
        EXPECT_EQ(generator.Next(), value);
}

TEST(Generator, SeedZeroGivesPort6038AndItsViewerNumbers) {
    EXPECT_EQ(CrtRandom(0).Next(), 38);
    EXPECT_EQ(DrawLocalPort(0), 6038);
    EXPECT_EQ(ViewerNumber(6038, true), 138);
    EXPECT_EQ(ViewerNumber(6038, false), 6038);
}

TEST(Generator, LocalPortStaysInItsRangeForAnySeed) {
    int32_t lowest = 1 << 30, highest = 0;
    for (uint32_t seed = 0; seed < 300000; ++seed) {
        const int32_t port = DrawLocalPort(seed * 14321u + 1700000000u);
        lowest = std::min(lowest, port);
        highest = std::max(highest, port);
    }
    EXPECT_EQ(lowest, 6000);
    EXPECT_EQ(highest, 38767);
    EXPECT_GE(ViewerNumber(lowest, true), 100);
    EXPECT_LE(ViewerNumber(highest, true), 32867);
}

namespace {
std::string TunnelLine(const char* user, const char* password, const char* address,
                       const char* port, int32_t localPort) {
    char line[kCommandLineSize];
    const TunnelRequest request = {user, password, address, port, localPort, nullptr, false};
    EXPECT_TRUE(BuildTunnelCommandLine(request, line, sizeof line));
    return line;
}
} // namespace

TEST(TunnelCommandLine, PlainWordsStayByteForByte) {
    EXPECT_EQ(TunnelLine("alice", "secret", "10.0.0.5", "5901", 6038),
              "plink -2 alice@10.0.0.5 -pw secret -L 6038:10.0.0.5:5901");
    EXPECT_EQ(TunnelLine("", "pw", "10.1", "5900:1", 38767),
              "plink -2 @10.1 -pw pw -L 38767:10.1:5900:1");
    EXPECT_EQ(TunnelLine("dom\\user", "a\\b", "10.0.0.5", "5901", 6000),
              "plink -2 dom\\user@10.0.0.5 -pw a\\b -L 6000:10.0.0.5:5901");
}

TEST(TunnelCommandLine, EveryWordReachesTheClientAsTyped) {
    struct Case {
        std::string user;
        std::string password;
    } cases[] = {
        {"alice", ""},
        {"john smith", "open sesame 42"},
        {"bob", "say \"hi\""},
        {"bob", "ends in backslash\\"},
        {"bob", "back\\\"quote"},
        {"bob", "\\\\\" \\"},
        {"tab\there", "x"},
        {std::string(45, 'u'), std::string(45, '"')},
        {"caf\xe9", "\xfc\xe4 \xa7"},
    };
    for (const Case& c : cases) {
        const std::string line =
            TunnelLine(c.user.c_str(), c.password.c_str(), "0x0a.0x00.0x00.1", "5900", 12345);
        const std::vector<std::string> expected = {
            "plink",    "-2", c.user + "@0x0a.0x00.0x00.1", "-pw",
            c.password, "-L", "12345:0x0a.0x00.0x00.1:5900"};
        EXPECT_EQ(SplitWindowsCommandLine(line), expected) << line;
    }
}

TEST(TunnelCommandLine, LongestLoginIsNotCut) {
    const std::string user(45, 'u');
    const std::string line =
        TunnelLine(user.c_str(), "p", "0x0a.0x00.0x00.1", "59011111111", 38767);
    EXPECT_EQ(SplitWindowsCommandLine(line)[2], user + "@0x0a.0x00.0x00.1");
    EXPECT_EQ(SplitWindowsCommandLine(line)[6], "38767:0x0a.0x00.0x00.1:59011111111");
}

TEST(ViewerCommandLine, NamesTheViewerAndTheTunnelsEnd) {
    char line[kCommandLineSize];
    ASSERT_TRUE(BuildViewerCommandLine(138, line, sizeof line));
    EXPECT_STREQ(line, "vncviewer.exe localhost:138");
    ASSERT_TRUE(BuildViewerCommandLine(38767, line, sizeof line));
    EXPECT_STREQ(line, "vncviewer.exe localhost:38767");
}

TEST(CommandWords, QuotingRoundTripsThroughTheArgvRules) {
    const std::vector<std::string> words = {"prog",   "",        " ",  "\"",   "\\",     "\\\\",
                                            "a\\\"b", "x\\ y\\", "\t", "\"\"", "a\"\"b", "end\\\\"};
    std::vector<const char*> pointers;
    for (const std::string& w : words)
        pointers.push_back(w.c_str());
    char line[512];
    ASSERT_TRUE(
        JoinCommandWords(pointers.data(), static_cast<int>(pointers.size()), line, sizeof line));
    EXPECT_EQ(SplitWindowsCommandLine(line), words);
}

TEST(CommandWords, ALineThatDoesNotFitIsReported) {
    const char* words[] = {"prog", "0123456789"};
    char line[12];
    EXPECT_FALSE(JoinCommandWords(words, 2, line, sizeof line));
    EXPECT_EQ(std::string(line).size(), sizeof line - 1);
}

// A client that reads its password from the pipe gets -pwfile and the pipe's name in place of
// -pw and the password; one that knows it gets -no-antispoof first; every other word stays, in
// its place.
TEST(TunnelCommandLine, BothFormsOfThePassword) {
    struct Case {
        std::string user;
        std::string password;
        const char* pipe;
        std::vector<std::string> words;
        bool noAntispoof = false;
    } cases[] = {
        {"alice",
         "secret",
         nullptr,
         {"plink", "-2", "alice@10.0.0.5", "-pw", "secret", "-L", "6038:10.0.0.5:5901"}},
        {"alice",
         "secret",
         nullptr,
         {"plink", "-no-antispoof", "-2", "alice@10.0.0.5", "-pw", "secret", "-L",
          "6038:10.0.0.5:5901"},
         true},
        {"alice",
         "secret",
         "\\\\.\\pipe\\morvane-00ff",
         {"plink", "-no-antispoof", "-2", "alice@10.0.0.5", "-pwfile", "\\\\.\\pipe\\morvane-00ff",
          "-L", "6038:10.0.0.5:5901"},
         true},
        {"alice",
         "secret",
         "\\\\.\\pipe\\morvane-00ff",
         {"plink", "-2", "alice@10.0.0.5", "-pwfile", "\\\\.\\pipe\\morvane-00ff", "-L",
          "6038:10.0.0.5:5901"}},
        {"john smith",
         "say \"hi\"\\",
         "\\\\.\\pipe\\morvane-1",
         {"plink", "-2", "john smith@10.0.0.5", "-pwfile", "\\\\.\\pipe\\morvane-1", "-L",
          "6038:10.0.0.5:5901"}},
    };
    for (const Case& c : cases) {
        char line[kCommandLineSize];
        const TunnelRequest request = {c.user.c_str(), c.password.c_str(), "10.0.0.5", "5901", 6038,
                                       c.pipe,         c.noAntispoof};
        ASSERT_TRUE(BuildTunnelCommandLine(request, line, sizeof line));
        EXPECT_EQ(SplitWindowsCommandLine(line), c.words) << line;
        if (c.pipe != nullptr) {
            EXPECT_EQ(std::string(line).find(c.password), std::string::npos) << line;
        }
    }
}

TEST(PasswordPipeName, Is32HexDigitsOfTheBits) {
    const uint8_t ones[kPasswordPipeBytes] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                                              0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xff};
    char name[kPasswordPipeNameSize];
    FormatPasswordPipeName(ones, name, sizeof name);
    EXPECT_STREQ(name, "\\\\.\\pipe\\morvane-000123456789abcdef1032547698baff");
    // The plain form needs no quotes on a command line.
    char line[kCommandLineSize];
    const char* words[] = {"plink", name};
    ASSERT_TRUE(JoinCommandWords(words, 2, line, sizeof line));
    EXPECT_EQ(std::string(line), std::string("plink ") + name);
}

/*
 * Checks StartProgram and NextSearchDirectory against a fake file system held in a map, so no
 * process is started and no disk is touched. A search test fills the fake, runs a search, and
 * compares the result with the paths the fake was asked about and the paths it was told to start.
 * Both logs keep the order of the calls, so they pin down the order of the search as well as its
 * outcome. The last two tests call the splitter of the directory list directly and pass its return
 * value back in as the next list.
 */
#include "launch/crt_errno.h"
#include "launch/program_search.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A file system of named files, each either a program that starts or a file
// whose start fails with a given error number.
class FakeStarter : public ProgramStarter {
public:
    void AddProgram(const std::string& path) { m_files[path] = kCrtNoError; }
    void AddBroken(const std::string& path, int32_t error) { m_files[path] = error; }

    // The path is logged before the answer, so a lookup that finds nothing shows in m_looked too.
    // A broken file counts as present here and fails only in Start.
    bool CanReadAttributes(const char* path) override {
        m_looked.push_back(path);
        return m_files.count(path) != 0;
    }
    int32_t Start(const char* path, const char* commandLine) override {
        m_started.push_back(path);
        m_lines.push_back(commandLine);
        // at() throws for a path that was not added, so a start of a file that does not exist
        // cannot pass unnoticed.
        return m_files.at(path);
    }

    std::map<std::string, int32_t> m_files;
    std::vector<std::string> m_looked;
    std::vector<std::string> m_started;
    std::vector<std::string> m_lines;
};

} // namespace

TEST(ProgramSearch, TriesTheExtensionsInTheCurrentDirectoryFirst) {
    FakeStarter fs;
    EXPECT_EQ(StartProgram("plink", "plink -2", nullptr, &fs), kCrtENOENT);
    // A null path leaves only the current directory, so these four lookups are the whole search,
    // in order of preference.
    EXPECT_EQ(fs.m_looked, (std::vector<std::string>{".\\plink.com", ".\\plink.exe", ".\\plink.bat",
                                                     ".\\plink.cmd"}));
    EXPECT_TRUE(fs.m_started.empty());
}

TEST(ProgramSearch, ComBeatsExeAndOnlyTheFirstFoundIsTried) {
    FakeStarter fs;
    fs.AddBroken(".\\plink.com", kCrtENOEXEC);
    fs.AddProgram(".\\plink.exe");
    // The com file is found but fails to start, and its error is the result: the working plink.exe
    // beside it is not started.
    EXPECT_EQ(StartProgram("plink", "plink -2", "C:\\bin", &fs), kCrtENOEXEC);
    EXPECT_EQ(fs.m_started, (std::vector<std::string>{".\\plink.com"}));
}

TEST(ProgramSearch, ANameWithAnExtensionIsItsOnlyCandidate) {
    FakeStarter fs;
    // This file could be found only by appending .com to a name that already has an extension.
    fs.AddProgram(".\\vncviewer.exe.com");
    EXPECT_EQ(StartProgram("vncviewer.exe", "vncviewer.exe localhost:1", nullptr, &fs), kCrtENOENT);
    EXPECT_EQ(fs.m_looked, (std::vector<std::string>{".\\vncviewer.exe"}));
}

TEST(ProgramSearch, CurrentDirectoryBeatsPathAndPathKeepsItsOrder) {
    FakeStarter fs;
    fs.AddProgram("C:\\second\\plink.exe");
    fs.AddProgram("C:\\third\\plink.com");
    // The third directory holds a com file, yet the exe in the second wins: the extensions are
    // tried in one directory before the next one is visited.
    EXPECT_EQ(StartProgram("plink", "line", ";;C:\\first;C:\\second\\;C:\\third", &fs),
              kCrtNoError);
    EXPECT_EQ(fs.m_started, (std::vector<std::string>{"C:\\second\\plink.exe"}));
    EXPECT_EQ(fs.m_lines, (std::vector<std::string>{"line"}));
    // cmd is the last extension in the order, but the current directory comes before the path, so
    // it still beats C:\second\plink.exe.
    fs.AddProgram(".\\plink.cmd");
    fs.m_started.clear();
    EXPECT_EQ(StartProgram("plink", "line", "C:\\second", &fs), kCrtNoError);
    EXPECT_EQ(fs.m_started, (std::vector<std::string>{".\\plink.cmd"}));
}

TEST(ProgramSearch, PathEntriesAreJoinedWithOneSeparator) {
    FakeStarter fs;
    // The entries are plain, ending in a slash, quoted around a semicolon, ending in a backslash,
    // and quoted but empty. A backslash is added only where no separator ends the entry, and the
    // empty one causes no lookup.
    EXPECT_EQ(StartProgram("vncviewer.exe", "x", "C:\\a;C:/b/;\"C:\\c;d\";C:\\e\\;\"\"", &fs),
              kCrtENOENT);
    EXPECT_EQ(fs.m_looked, (std::vector<std::string>{".\\vncviewer.exe", "C:\\a\\vncviewer.exe",
                                                     "C:/b/vncviewer.exe", "C:\\c;d\\vncviewer.exe",
                                                     "C:\\e\\vncviewer.exe"}));
}

TEST(ProgramSearch, ANonNotFoundFailureEndsTheSearchUnlessOnANetworkPath) {
    FakeStarter fs;
    fs.AddBroken("C:\\a\\plink.exe", kCrtEACCES);
    fs.AddProgram("C:\\b\\plink.exe");
    EXPECT_EQ(StartProgram("plink", "x", "C:\\a;C:\\b", &fs), kCrtEACCES);

    FakeStarter network;
    // Two leading slashes of either kind make a network path. Its failures are passed over, so the
    // third start, in C:\b, decides the result.
    network.AddBroken("\\\\server\\share\\plink.exe", kCrtEACCES);
    network.AddBroken("//other/share\\plink.exe", kCrtENOEXEC);
    network.AddProgram("C:\\b\\plink.exe");
    EXPECT_EQ(StartProgram("plink", "x", "\\\\server\\share;//other/share;C:\\b", &network),
              kCrtNoError);
    EXPECT_EQ(network.m_started.size(), 3u);
}

TEST(ProgramSearch, AStartThatReportsNotFoundGoesOn) {
    FakeStarter fs;
    // The lookup finds this file, yet its start reports kCrtENOENT, which lets the search move on
    // even from a local directory.
    fs.AddBroken("C:\\a\\plink.exe", kCrtENOENT);
    fs.AddProgram("C:\\b\\plink.exe");
    EXPECT_EQ(StartProgram("plink", "x", "C:\\a;C:\\b", &fs), kCrtNoError);
}

TEST(ProgramSearch, PathIsNotSearchedForANameWithASlashOrAfterAnotherError) {
    FakeStarter fs;
    // The file lies where a path search would find it, so kCrtENOENT shows that a name with a
    // forward slash is not joined to the path entries.
    fs.AddProgram("C:\\bin\\tools/plink.exe");
    EXPECT_EQ(StartProgram("tools/plink", "x", "C:\\bin", &fs), kCrtENOENT);
    EXPECT_EQ(fs.m_looked.size(), 4u);
    EXPECT_EQ(fs.m_looked[0], "tools/plink.com") << "a name with a path gets no .\\ prefix";

    FakeStarter backslash;
    // A backslash in the name does not keep the path from being searched, unlike the forward slash
    // above.
    backslash.AddProgram("C:\\bin\\tools\\plink.exe");
    EXPECT_EQ(StartProgram("tools\\plink", "x", "C:\\bin", &backslash), kCrtNoError);
}

TEST(ProgramSearch, TheLimitOf260CharactersEndsTheSearch) {
    FakeStarter fs;
    const std::string longDir = "C:\\" + std::string(250, 'd'); // 253 + "\\plink" = 259
    const std::string tooLong = "C:\\" + std::string(251, 'd'); // 254 + "\\plink" = 260
    fs.AddProgram("C:\\later\\plink.exe");
    // The first directory fits, but with .com its candidate has 263 characters. The second is too
    // long even before an extension is added and ends the search, so C:\later is not reached.
    EXPECT_EQ(StartProgram("plink", "x", (longDir + ";" + tooLong + ";C:\\later").c_str(), &fs),
              kCrtENOENT);
    for (const std::string& path : fs.m_looked)
        EXPECT_LT(path.size(), kMaxPathLength) << path;
    EXPECT_TRUE(fs.m_started.empty());
    EXPECT_EQ(fs.m_looked.size(), 4u) << "only the current directory: the extended names of the "
                                         "first entry already reach the limit";
}

// A directory of 250 characters gives candidates of exactly 260 ("\plink.com"): they do
// not fit, so none of them is looked at, and the search goes on to the next directory,
// whose candidates of 259 characters are.
TEST(ProgramSearch, ACandidateOf260CharactersIsNeverLookedAt) {
    const std::string dir250 = "C:\\" + std::string(247, 'e');
    const std::string dir249 = "C:\\" + std::string(246, 'd');
    ASSERT_EQ((dir250 + "\\plink.com").size(), kMaxPathLength);
    FakeStarter fs;
    // If this candidate were looked at, it would be found and started before the one in the next
    // directory.
    fs.AddProgram(dir250 + "\\plink.com");
    fs.AddProgram(dir249 + "\\plink.exe");
    EXPECT_EQ(StartProgram("plink", "x", (dir250 + ";" + dir249).c_str(), &fs), kCrtNoError);
    EXPECT_EQ(fs.m_looked, (std::vector<std::string>{".\\plink.com", ".\\plink.exe", ".\\plink.bat",
                                                     ".\\plink.cmd", dir249 + "\\plink.com",
                                                     dir249 + "\\plink.exe"}));
    EXPECT_EQ(fs.m_started, (std::vector<std::string>{dir249 + "\\plink.exe"}));
}

TEST(ProgramSearch, UnsetAndEmptyPathFindNothing) {
    FakeStarter fs;
    EXPECT_EQ(StartProgram("plink", "x", nullptr, &fs), kCrtENOENT);
    EXPECT_EQ(StartProgram("plink", "x", "", &fs), kCrtENOENT);
    EXPECT_EQ(StartProgram("plink", "x", ";;;", &fs), kCrtENOENT);
    // Three searches make four lookups each in the current directory; the empty entries add none.
    EXPECT_EQ(fs.m_looked.size(), 12u);
}

TEST(SearchDirectories, SplitsAtSemicolonsOutsideQuotes) {
    const char* list = ";C:\\a;;\"C:\\b;c\";\"\";x\"y\"z;";
    std::vector<std::string> entries;
    char entry[kMaxPathLength];
    bool tooLong = false;
    // The buffer is overwritten by the next call, so each entry is copied into the vector first. A
    // null return means that no entry is left.
    while ((list = NextSearchDirectory(list, entry, sizeof entry, &tooLong)) != nullptr) {
        ASSERT_FALSE(tooLong);
        entries.push_back(entry);
    }
    // Quotes are dropped and need not enclose the whole entry, so x"y"z gives xyz.
    EXPECT_EQ(entries, (std::vector<std::string>{"C:\\a", "C:\\b;c", "xyz"}));
}

TEST(SearchDirectories, AnEntryTooLongForTheBufferIsReported) {
    const std::string list = std::string(300, 'a') + ";C:\\b";
    char entry[kMaxPathLength];
    bool tooLong = false;
    const char* rest = NextSearchDirectory(list.c_str(), entry, sizeof entry, &tooLong);
    // A too long entry is skipped, not fatal: the return value still points to the rest of the
    // list.
    ASSERT_NE(rest, nullptr);
    EXPECT_TRUE(tooLong);
    EXPECT_STREQ(entry, "");
    // The flag must be reset by the call, since it is still true from the entry before.
    rest = NextSearchDirectory(rest, entry, sizeof entry, &tooLong);
    EXPECT_FALSE(tooLong);
    EXPECT_STREQ(entry, "C:\\b");
}

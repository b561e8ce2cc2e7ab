// Where Ok finds the tunnel client "plink" and the viewer "vncviewer.exe":
// the current directory first with the extension trial, then the PATH
// directories in their order, and what ends the search.
#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

using namespace morvane_test;

namespace {

enum class Kind {
    Standin,   // our recording program
    Text,      // a file that is not a program
    Directory, // a directory of the candidate's name
};

struct Placement {
    std::string dir; // "work" (the launcher's directory) or another directory's name
    std::string name;
    Kind kind;
};

// An empty message means that both programs start and the launcher exits with 0. With a message,
// tunnel may still be set, because the viewer's search can fail after the tunnel has started.
struct SearchCase {
    const char* name;
    std::vector<Placement> placements;
    // PATH for the launcher, {dir} standing for a directory's path and
    // {longN} for a directory path of N characters; nullopt: no PATH at all.
    std::optional<std::string> path;
    // Either what was started ("dir\name" of the tunnel and of the viewer)...
    std::string tunnel;
    // Empty when no viewer may start; those rows all carry a message.
    std::string viewer;
    // ...or the message of the failed start.
    std::string message;
};

MORVANE_PRINTS_NAME(SearchCase)

const std::string kPlinkNotFound = "Error starting Plink: File or path is not found";
const std::string kPlinkNotAProgram =
    "Error starting Plink: Specified file is not executable or has invalid executable-file format";
const std::string kViewerNotFound = "Error starting VNC: File or path is not found";

// Keeps the viewer's search trivial in the rows that are about the tunnel. The strings are built
// at run time, so this and the messages above must stay defined before kCases, which copies them.
const Placement kViewerInWork = {"work", "vncviewer.exe", Kind::Standin};

// Many rows place a second candidate that must not run, so a search that goes on too far or in the
// wrong order starts the wrong file and is noticed. The two length rows sit on either side of the
// limit: 254 + 6 for "\plink" is 260 and ends the search, 253 + 6 is 259 and the search goes on to
// p1. The extension is not part of that count.
const SearchCase kCases[] = {
    {"ComBeatsExe",
     {{"work", "plink.com", Kind::Standin}, {"work", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1}",
     "work\\plink.com",
     "work\\vncviewer.exe",
     ""},
    {"ExeBeatsBatAndCmd",
     {{"work", "plink.exe", Kind::Standin},
      {"work", "plink.bat", Kind::Text},
      {"work", "plink.cmd", Kind::Text},
      kViewerInWork},
     "{p1}",
     "work\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"CurrentDirectoryBeatsPath",
     {{"work", "plink.exe", Kind::Standin}, {"p1", "plink.com", Kind::Standin}, kViewerInWork},
     "{p1}",
     "work\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"PathInItsOrder",
     {{"p1", "plink.exe", Kind::Standin}, {"p2", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p2};{p1}",
     "p2\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"PathDirectoryWithBlank",
     {{"with blank", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1};{with blank}",
     "with blank\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"PathDirectoryWithoutCandidateIsPassed",
     {{"p2", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1};{p2}",
     "p2\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"ExtensionOrderInPathDirectory",
     {{"p1", "plink.exe", Kind::Standin}, {"p1", "plink.com", Kind::Standin}, kViewerInWork},
     "{p1}",
     "p1\\plink.com",
     "work\\vncviewer.exe",
     ""},
    {"EmptyEntriesSkipped",
     {{"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     ";;{p1};;",
     "p1\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    // Split at the ';' inside the quotes, the entries would be "...\semi"
    // and "colon", and p2 would be reached.
    {"QuotedEntryMayHoldSemicolon",
     {{"semi;colon", "plink.exe", Kind::Standin},
      {"p2", "plink.exe", Kind::Standin},
      kViewerInWork},
     "\"{semi;colon}\";{p2}",
     "semi;colon\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"QuotesInsideEntryRemoved",
     {{"semi;colon", "plink.exe", Kind::Standin},
      {"p2", "plink.exe", Kind::Standin},
      kViewerInWork},
     "{root}\\\"semi;colon\";{p2}",
     "semi;colon\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"EntryEndingInBackslash",
     {{"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1}\\",
     "p1\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"EntryEndingInSlash",
     {{"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1}/",
     "p1\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    // {long254} + "\plink" has 260 characters: the search ends there.
    {"SearchEndsWhereDirectoryAndNameReach260",
     {{"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     "{long254};{p1}",
     "",
     "",
     kPlinkNotFound},
    {"SearchGoesOnBelow260",
     {{"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     "{long253};{p1}",
     "p1\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"NoPathNothingInCurrentDirectory",
     {{"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     std::nullopt,
     "",
     "",
     kPlinkNotFound},
    {"NoPathCurrentDirectoryStillSearched",
     {{"work", "plink.exe", Kind::Standin}, kViewerInWork},
     std::nullopt,
     "work\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"EmptyPathNothingInCurrentDirectory", {kViewerInWork}, "", "", "", kPlinkNotFound},
    {"EmptyPathCurrentDirectoryStillSearched",
     {{"work", "plink.exe", Kind::Standin}, kViewerInWork},
     "",
     "work\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    {"NotAProgramInCurrentDirectory",
     {{"work", "plink.exe", Kind::Text}, {"p1", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1}",
     "",
     "",
     kPlinkNotAProgram},
    {"NotAProgramEndsPathSearch",
     {{"p1", "plink.exe", Kind::Text}, {"p2", "plink.exe", Kind::Standin}, kViewerInWork},
     "{p1};{p2}",
     "",
     "",
     kPlinkNotAProgram},
    // A directory that begins with two backslashes is a network path: a
    // failure there does not end the search.
    {"NetworkDirectoryFailureGoesOn",
     {{"p1", "plink.exe", Kind::Text}, {"p2", "plink.exe", Kind::Standin}, kViewerInWork},
     "\\\\?\\{p1};{p2}",
     "p2\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    // The first candidate whose attributes can be read is the only one
    // tried: a directory named plink.com hides plink.exe beside it.
    {"FirstFoundCandidateIsTheOnlyOneTried",
     {{"work", "plink.com", Kind::Directory},
      {"work", "plink.exe", Kind::Standin},
      {"p1", "plink.exe", Kind::Standin},
      kViewerInWork},
     "{p1}",
     "",
     "",
     "Error starting Plink: Error Unknown"},
    {"ViewerFoundOnPath",
     {{"work", "plink.exe", Kind::Standin}, {"p1", "vncviewer.exe", Kind::Standin}},
     "{p2};{p1}",
     "work\\plink.exe",
     "p1\\vncviewer.exe",
     ""},
    {"ViewerCurrentDirectoryBeatsPath",
     {{"work", "plink.exe", Kind::Standin}, {"p1", "vncviewer.exe", Kind::Standin}, kViewerInWork},
     "{p1}",
     "work\\plink.exe",
     "work\\vncviewer.exe",
     ""},
    // vncviewer.exe has its extension: no other name is tried for it.
    {"ViewerOnlyUnderItsExactName",
     {{"work", "plink.exe", Kind::Standin},
      {"work", "vncviewer.com", Kind::Standin},
      {"work", "vncviewer.exe.com", Kind::Standin},
      {"work", "vncviewer.exe.exe", Kind::Standin},
      {"work", "vncviewer", Kind::Standin},
      {"p1", "vncviewer.com", Kind::Standin}},
     "{p1}",
     "work\\plink.exe",
     "",
     kViewerNotFound},
    {"ViewerNotAProgram",
     {{"work", "plink.exe", Kind::Standin}, {"work", "vncviewer.exe", Kind::Text}},
     "{p1}",
     "work\\plink.exe",
     "",
     "Error starting VNC: Specified file is not executable or has invalid executable-file "
     "format"},
};

// Paths as a started program reports its own: one kind of slash, no
// "\\?\" prefix, any case.
std::string Normalised(std::string path) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char outside ASCII can have.
    for (char& c : path)
        c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Done after the slashes are unified, so that a prefix written with forward slashes is removed
    // too.
    if (path.rfind("\\\\?\\", 0) == 0)
        path.erase(0, 4);
    return path;
}

// Maps the short directory names of a row to real paths. It keeps only a pointer to the scene, so
// the scene must be declared first and outlive it.
class Stage {
public:
    explicit Stage(LaunchScene* scene) : m_scene(scene) {}

    // "work" and "root" are fixed places of the scene. Another key is requested from the scene at
    // first use and remembered, so a placement, the PATH pattern and the final check all get the
    // same path for "p1".
    std::string DirPath(const std::string& key) {
        if (key == "work")
            return m_scene->WorkDir();
        if (key == "root")
            return m_scene->Root();
        auto found = m_dirs.find(key);
        if (found != m_dirs.end())
            return found->second;
        return m_dirs[key] = m_scene->Dir(key);
    }

    // "dir\name" -> the full path.
    std::string PathOf(const std::string& relative) {
        // For "p1\plink.exe" the backslash is at 2: "p1" is looked up and "\plink.exe" is appended
        // with its backslash. The argument must contain a backslash, since substr throws when
        // given npos.
        const size_t slash = relative.find('\\');
        return DirPath(relative.substr(0, slash)) + relative.substr(slash);
    }

    // Returns void because ASSERT_TRUE can only be used in such a function.
    void Place(const Placement& placement) {
        const std::string dir = DirPath(placement.dir);
        switch (placement.kind) {
        case Kind::Standin:
            m_scene->PlaceStandin(dir, placement.name);
            break;
        case Kind::Text:
            m_scene->PlaceFile(dir, placement.name, "this is not a program\r\n");
            break;
        case Kind::Directory:
            ASSERT_TRUE(::CreateDirectoryA((dir + "\\" + placement.name).c_str(), nullptr));
            break;
        }
    }

    // Replaces each {key} and copies other characters as they are. In "{p2};{p1}" the first '}' is
    // at 3, so the key is the 2 characters from 1, and copying resumes at 4 with the ';'.
    std::string Expand(const std::string& pattern) {
        std::string result;
        for (size_t i = 0; i < pattern.size();) {
            // A '{' without a closing '}' also yields npos and is copied like an ordinary
            // character.
            const size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
            if (close == std::string::npos) {
                result += pattern[i++];
                continue;
            }
            const std::string key = pattern.substr(i + 1, close - i - 1);
            i = close + 1;
            if (key.rfind("long", 0) == 0) {
                // A directory that does not exist, of exactly that length.
                const size_t length = std::stoul(key.substr(4));
                // Grows one character at a time. A backslash goes in wherever the size is 99, 199
                // and so on, but not as the last character, so the path ends in a name. The root
                // with its backslash must not already exceed the length, or the result comes out
                // too long.
                std::string path = m_scene->Root() + "\\";
                // Components stay short enough for the file system.
                while (path.size() < length)
                    path += path.size() % 100 == 99 && path.size() + 1 < length ? '\\' : 'x';
                result += path;
            } else {
                result += DirPath(key);
            }
        }
        return result;
    }

private:
    LaunchScene* m_scene;
    // Paths by key, without "work" and "root", which the scene answers directly.
    std::map<std::string, std::string> m_dirs;
};

// Gives the first record whose module is that path, or nullptr. The pointer leads into the
// caller's vector, which must stay alive and unchanged while it is used.
const StartRecord* StartOf(const std::vector<StartRecord>& records, const std::string& path) {
    for (const StartRecord& record : records) {
        if (Normalised(record.module) == Normalised(path))
            return &record;
    }
    return nullptr;
}

// Lists the started modules for failure messages, as " [a] [b]"; empty when nothing started.
std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + "]";
    return list;
}

class ProgramSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ProgramSearch, StartsTheRightCandidate) {
    const SearchCase& c = GetParam();
    LaunchScene scene;
    Stage stage(&scene);
    for (const Placement& placement : c.placements)
        stage.Place(placement);
    std::optional<std::string> path;
    if (c.path)
        path = stage.Expand(*c.path);
    scene.SetSearchPath(path);
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, "secret");
    scene.ClickOk();

    if (c.message.empty()) {
        EXPECT_EQ(scene.Launcher().WaitForExit(), 0u);
        ASSERT_TRUE(scene.WaitForRecords(2));
    } else {
        HWND box = scene.WaitForBox();
        ASSERT_NE(box, nullptr) << "no message; started:" << Modules(scene.Records());
        ExpectStartError(scene, box, c.message);
    }
    const size_t expected = (c.tunnel.empty() ? 0 : 1) + (c.viewer.empty() ? 0 : 1);
    scene.WaitForRecords(expected);
    const std::vector<StartRecord> records = scene.Records();
    EXPECT_EQ(records.size(), expected) << "started:" << Modules(records);
    // A launch that works leaves both running; one whose viewer cannot start ends its tunnel
    // before the message.
    const size_t running = c.message.empty() ? expected : 0;
    EXPECT_EQ(scene.StandinProcesses().size(), running)
        << (c.message.empty() ? "both stand-ins outlive the launcher"
                              : "the tunnel of a failed launch still runs");
    if (!c.tunnel.empty()) {
        const StartRecord* tunnel = StartOf(records, stage.PathOf(c.tunnel));
        ASSERT_NE(tunnel, nullptr) << "started:" << Modules(records);
        EXPECT_EQ(tunnel->ppid, scene.Launcher().Pid());
        ASSERT_FALSE(tunnel->argv.empty());
        EXPECT_EQ(tunnel->argv[0], "plink");
    }
    if (!c.viewer.empty()) {
        const StartRecord* viewer = StartOf(records, stage.PathOf(c.viewer));
        ASSERT_NE(viewer, nullptr) << "started:" << Modules(records);
        EXPECT_EQ(viewer->ppid, scene.Launcher().Pid());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramSearch, ::testing::ValuesIn(kCases),
                         morvane_cases::ByName());

// A batch file that the search finds is run by the command interpreter with
// the tunnel's words (batch_wrapper_test.cpp has the words that need care).
// This one ends without a tunnel: the launcher says so and starts no viewer.
class BatchCandidate : public ::testing::TestWithParam<const char*> {};

TEST_P(BatchCandidate, RunsWithTheTunnelWords) {
    LaunchScene scene;
    scene.PlaceFile(scene.WorkDir(), GetParam(), "@echo %*> batch-ran.txt\r\n");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, "secret");
    scene.ClickOk();
    HWND box = scene.WaitForBox();
    ExpectStartError(scene, box,
                     "Error starting Plink: The tunnel ended before it was up (exit status 0)");
    const std::string ran = scene.WorkDir() + "\\batch-ran.txt";
    ASSERT_TRUE(WaitUntil([&] { return FileExists(ran) && !ReadWholeFile(ran).empty(); }))
        << "the batch file did not run";
    const std::string text = ReadWholeFile(ran);
    EXPECT_EQ(text.rfind("-2 alice@127.0.0.1 -pw secret -L ", 0), 0u) << text;
    EXPECT_NE(text.find(":127.0.0.1:5901"), std::string::npos) << text;
    EXPECT_TRUE(scene.Records().empty()) << "the viewer started";
}

INSTANTIATE_TEST_SUITE_P(Extensions, BatchCandidate, ::testing::Values("plink.bat", "plink.cmd"),
                         morvane_cases::ByText());

} // namespace

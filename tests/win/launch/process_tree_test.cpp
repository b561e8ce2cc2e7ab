// The launcher's walk up the process list (tunnel/process_tree_win.cpp), on real processes: it
// takes a listener for the tunnel's when its owner is the started client or a descendant of it,
// as the client that a batch wrapper starts is. This program starts the tree the launcher would
// see: a command interpreter running a batch file (the started process), the program the batch
// file starts (its child), and beside them a second program of this one's, which is no part of
// the started tree. (Wine names no owner for a listener: the launcher's use of the walk on a
// listener's owner is tested natively with fakes.)
#include "launch_scene.h"
#include "named_cases.h"

#include "tunnel/process_tree_win.h"

#include <gtest/gtest.h>

#include <memory>

using namespace morvane_test;

namespace {

std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + " ppid " + std::to_string(record.ppid) + "]";
    return list;
}

// The tree, started once for every case, and ended with the suite.
struct Tree {
    LaunchScene scene;
    LaunchedProcess interpreter; // cmd.exe /c tree.bat
    LaunchedProcess sibling;
    DWORD grandchild = 0; // the program that tree.bat started
    DWORD siblingPid = 0;
};

std::unique_ptr<Tree> g_tree;

enum Who { kThisProgram, kStarted, kStartedByTheBatchFile, kSibling };

struct TreeCase {
    const char* name;
    Who process;
    Who ancestor;
    bool descendant;
};

MORVANE_PRINTS_NAME(TreeCase)

const TreeCase kTreeCases[] = {
    {"TheStartedProcessItself", kStarted, kStarted, true},
    {"TheProgramItsBatchFileStarted", kStartedByTheBatchFile, kStarted, true},
    {"TwoGenerationsDown", kStartedByTheBatchFile, kThisProgram, true},
    {"ASiblingOfTheStartedProcess", kSibling, kStarted, false},
    {"TheParentOfTheStartedProcess", kThisProgram, kStarted, false},
    {"TheStartedProcessBelowItsOwnChild", kStarted, kStartedByTheBatchFile, false},
    {"TheSiblingBelowTheProgramOfTheBatchFile", kSibling, kStartedByTheBatchFile, false},
};

class ProcessTree : public ::testing::TestWithParam<TreeCase> {
public:
    static void SetUpTestSuite() {
        g_tree = std::make_unique<Tree>();
        LaunchScene& scene = g_tree->scene;
        const std::string folder = scene.Dir("tree & folder");
        scene.PlaceStandin(folder, "grandchild.exe");
        scene.PlaceStandin(folder, "sibling.exe");
        const std::string batch = folder + "\\tree.bat";
        scene.PlaceFile(folder, "tree.bat",
                        "@" + Quoted(folder + "\\grandchild.exe") + " under-the-batch-file\r\n");
        char system[MAX_PATH] = {};
        ASSERT_NE(::GetSystemDirectoryA(system, MAX_PATH), 0u);
        // cmd.exe takes the line after /c whole when it is quoted twice.
        g_tree->interpreter = LaunchedProcess::Start(
            Quoted(std::string(system) + "\\cmd.exe") + " /d /c \"" + Quoted(batch) + "\"", folder);
        g_tree->sibling =
            LaunchedProcess::Start(Quoted(folder + "\\sibling.exe") + " beside", folder);
        ASSERT_TRUE(g_tree->interpreter.Started());
        ASSERT_TRUE(g_tree->sibling.Started());
        ASSERT_TRUE(scene.WaitForRecords(2, 30000)) << Modules(scene.Records());
        const std::vector<StartRecord> records = scene.Records();
        const StartRecord* grandchild = FindStart(records, "\\grandchild.exe");
        const StartRecord* sibling = FindStart(records, "\\sibling.exe");
        ASSERT_NE(grandchild, nullptr) << Modules(records);
        ASSERT_NE(sibling, nullptr) << Modules(records);
        // The tree is as meant: the batch file's program under the interpreter, the sibling
        // under this program; both still run, so that no id is free to be reused.
        ASSERT_EQ(grandchild->ppid, g_tree->interpreter.Pid()) << Modules(records);
        ASSERT_EQ(sibling->pid, g_tree->sibling.Pid()) << Modules(records);
        ASSERT_EQ(sibling->ppid, ::GetCurrentProcessId()) << Modules(records);
        ASSERT_TRUE(ProcessRunning(grandchild->pid));
        g_tree->grandchild = grandchild->pid;
        g_tree->siblingPid = sibling->pid;
    }
    static void TearDownTestSuite() {
        if (g_tree) {
            // The batch file's program first: the interpreter waits for it.
            g_tree->scene.StopStandins();
            g_tree->interpreter.Kill();
            g_tree->sibling.Kill();
        }
        g_tree.reset();
    }

protected:
    static DWORD Pid(Who who) {
        switch (who) {
        case kThisProgram:
            return ::GetCurrentProcessId();
        case kStarted:
            return g_tree->interpreter.Pid();
        case kStartedByTheBatchFile:
            return g_tree->grandchild;
        case kSibling:
            return g_tree->siblingPid;
        }
        return 0;
    }
};

TEST_P(ProcessTree, TheWalkFindsTheStartedProcessAndItsDescendantsOnly) {
    const TreeCase& c = GetParam();
    ASSERT_TRUE(g_tree && g_tree->grandchild != 0 && g_tree->siblingPid != 0)
        << "the tree did not start";
    const DWORD process = Pid(c.process);
    const DWORD ancestor = Pid(c.ancestor);
    EXPECT_EQ(IsProcessOrDescendant(process, ancestor), c.descendant)
        << "process " << process << " under " << ancestor;
    // The tree still stands as it was when the cases began.
    EXPECT_TRUE(ProcessRunning(g_tree->grandchild));
    EXPECT_TRUE(ProcessRunning(g_tree->siblingPid));
    EXPECT_TRUE(g_tree->interpreter.Running());
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessTree, ::testing::ValuesIn(kTreeCases),
                         morvane_cases::ByName());

} // namespace

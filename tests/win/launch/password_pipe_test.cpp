// The password through a pipe, for a tunnel client that reads `-pwfile`: PuTTY's plink from
// 0.77 on. The stand-ins carry the version resource of plink 0.70, 0.71, 0.76 or 0.78; started
// with -pwfile they open the pipe as plink does and write down what they read (and what a
// second open gives), the pipe's DACL, and their command line. A 0.78 gets -no-antispoof and
// the pipe's name and never the password on its command line, and reads the password intact;
// a 0.71 and a 0.76 get -no-antispoof and -pw, a 0.70 and a batch wrapper -pw alone, as
// before; a program other than the one started that opens the pipe first gets nothing; a
// client that never opens the pipe holds the viewer back for at most 10 s after Ok, or until
// it ends (then without a tunnel: no viewer); a pipe of that name made beforehand stops the
// launch, and nothing is written.
#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdlib>
#include <regex>

using namespace morvane_test;

namespace {

const std::regex kPipeName(R"(\\\\\.\\pipe\\morvane-[0-9a-f]{32})");

std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + " " + record.cmdline + "]";
    return list;
}

std::string FieldOf(const StartRecord& record, const std::string& name) {
    return record.Field(name).value_or("(none)");
}

// The string form of the current user's SID.
std::string CurrentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return "(no token)";
    std::vector<char> buffer(512);
    DWORD length = 0;
    std::string result = "(unknown)";
    char* text = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &length) &&
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        result = text;
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return result;
}

// When the process ended (FILETIME), or 0 while it runs or when it cannot be told.
uint64_t EndTime(const LaunchedProcess& process) {
    FILETIME creation, end, kernel, user;
    if (process.Running() || !::GetProcessTimes(process.Handle(), &creation, &end, &kernel, &user))
        return 0;
    return (static_cast<uint64_t>(end.dwHighDateTime) << 32) | end.dwLowDateTime;
}

// The launcher started in a scene with the client as plink.exe (or a wrapper) and a viewer,
// the user name and password typed, Ok pressed; ok is when.
struct PipeRun {
    uint64_t ok = 0;
};

PipeRun TypeAndOk(LaunchScene& scene, const std::string& password, const std::string& sleep) {
    PipeRun run;
    if (!scene.Start("127.0.0.1 " + sleep))
        return run;
    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, password);
    ClaimLaunchSecond(); // before the press's time is taken
    run.ok = NowFileTime();
    scene.ClickOk();
    return run;
}

struct PasswordCase {
    const char* name;
    std::string password;
};

MORVANE_PRINTS_NAME(PasswordCase)

// The words a command line finds hardest, from the table of the tunnel's words.
const PasswordCase kPasswords[] = {
    {"Plain", "secret"},
    {"Blanks", " open  sesame "},
    {"Quotes", "say \"hi\""},
    {"BackslashBeforeQuote", "back\\\"quote"},
    {"TrailingBackslash", "ends in backslash\\"},
    {"BackslashesQuoteBlank", "\\\\\" \\"},
    {"Longest", std::string(45, 'p')},
};

class PipeClient : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PipeClient, Plink078ReadsThePasswordFromThePipeAndNeverSeesItOnItsCommandLine) {
    const PasswordCase& c = GetParam();
    LaunchScene scene;
    scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    const PipeRun run = TypeAndOk(scene, c.password, "1500");
    ASSERT_NE(run.ok, 0u);
    EXPECT_EQ(scene.Launcher().WaitForExit(20000), 0u) << scene.Launcher().Describe();
    ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* client = FindStart(records, "\\work\\plink.exe");
    const StartRecord* viewer = FindStart(records, "\\work\\vncviewer.exe");
    ASSERT_NE(client, nullptr) << Modules(records);
    ASSERT_NE(viewer, nullptr) << Modules(records);
    EXPECT_EQ(client->ppid, scene.Launcher().Pid());

    ASSERT_EQ(client->argv.size(), 8u) << client->cmdline;
    EXPECT_EQ(client->argv[0], "plink");
    EXPECT_EQ(client->argv[1], "-no-antispoof");
    EXPECT_EQ(client->argv[2], "-2");
    EXPECT_EQ(client->argv[3], "alice@127.0.0.1");
    EXPECT_EQ(client->argv[4], "-pwfile");
    EXPECT_TRUE(std::regex_match(client->argv[5], kPipeName)) << client->argv[5];
    EXPECT_EQ(client->argv[6], "-L");
    EXPECT_EQ(client->argv[7].substr(client->argv[7].find(':')), ":127.0.0.1:5901");
    EXPECT_EQ(client->cmdline.find(c.password), std::string::npos) << client->cmdline;

    EXPECT_EQ(FieldOf(*client, "pipe"), "opened");
    EXPECT_EQ(FieldOf(*client, "pipedata"), c.password + "\n");
    // Served once: the pipe is gone (not merely busy) when the client opens it again, right
    // after its read, while the launcher still runs.
    EXPECT_EQ(FieldOf(*client, "second"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(client->Field("seconddata"), std::nullopt);
    const uint64_t launcherEnd = EndTime(scene.Launcher());
    ASSERT_NE(launcherEnd, 0u) << "no end time of the launcher";
    const std::optional<std::string> secondTime = client->Field("secondtime");
    ASSERT_TRUE(secondTime.has_value());
    EXPECT_LT(std::strtoull(secondTime->c_str(), nullptr, 10), launcherEnd)
        << "the pipe was there until the launcher ended";
    // One entry, which lets in the current user alone.
    const std::string dacl = FieldOf(*client, "pipedacl");
    EXPECT_EQ(std::count(dacl.begin(), dacl.end(), '('), 1) << dacl;
    EXPECT_NE(dacl.find("(A;"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find(";;;" + CurrentUserSid() + ")"), std::string::npos) << dacl;

    // The sleep time still passes before the viewer starts.
    EXPECT_GE(MillisecondsBetween(run.ok, viewer->time), 1500u);
}

INSTANTIATE_TEST_SUITE_P(Passwords, PipeClient, ::testing::ValuesIn(kPasswords),
                         morvane_cases::ByName());

// Each Ok draws a name of its own.
TEST(PipeName, IsDrawnAnewForEachLaunch) {
    std::string names[2];
    for (std::string& name : names) {
        LaunchScene scene;
        scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
        scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
        ASSERT_NE(TypeAndOk(scene, "pw", "1").ok, 0u);
        EXPECT_EQ(scene.Launcher().WaitForExit(20000), 0u);
        ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
        const std::vector<StartRecord> records = scene.Records();
        const StartRecord* client = FindStart(records, "\\work\\plink.exe");
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->argv.size(), 8u);
        name = client->argv[5];
        EXPECT_EQ(FieldOf(*client, "pipedata"), "pw\n");
    }
    EXPECT_NE(names[0], names[1]);
}

struct PasswordWordCase {
    const char* name;
    bool wrapper;            // plink.bat around the 0.78 stand-in in a folder of its own
    std::string (*client)(); // else plink.exe is this stand-in
    bool noAntispoof;        // -no-antispoof before the login word
};

MORVANE_PRINTS_NAME(PasswordWordCase)

// -no-antispoof from 0.71 on, where plink has it; a wrapper may start any client.
const PasswordWordCase kPasswordWordCases[] = {
    {"Plink070", false, Plink070Path, false},
    {"Plink071", false, Plink071Path, true},
    {"Plink076", false, Plink076Path, true},
    {"BatchWrapperAroundPlink078", true, nullptr, false},
};

class PasswordOnCommandLine : public ::testing::TestWithParam<PasswordWordCase> {};

TEST_P(PasswordOnCommandLine, OtherClientsStillGetPw) {
    const PasswordWordCase& c = GetParam();
    const ScopedVariable lifetime("MORVANE_STANDIN_LIFETIME_MS", std::string("3000"));
    LaunchScene scene;
    std::string module = "\\work\\plink.exe";
    if (c.wrapper) {
        const std::string client = scene.Dir("PuTTY dir");
        scene.PlaceProgram(client, "plink.exe", Plink078Path());
        scene.PlaceFile(scene.WorkDir(), "plink.bat", "@\"" + client + "\\plink.exe\" %*\r\n");
        module = "\\PuTTY dir\\plink.exe";
    } else {
        scene.PlaceProgram(scene.WorkDir(), "plink.exe", c.client());
    }
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_NE(TypeAndOk(scene, "two words\\", "1").ok, 0u);
    EXPECT_EQ(scene.Launcher().WaitForExit(20000), 0u);
    ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* client = FindStart(records, module);
    ASSERT_NE(client, nullptr) << Modules(records);
    std::vector<std::string> expected = {"-2", "alice@127.0.0.1", "-pw", "two words\\", "-L"};
    if (c.noAntispoof)
        expected.insert(expected.begin(), "-no-antispoof");
    EXPECT_EQ(ReceivedArguments(*client), expected) << client->cmdline;
    EXPECT_EQ(client->Field("pipe"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Clients, PasswordOnCommandLine, ::testing::ValuesIn(kPasswordWordCases),
                         morvane_cases::ByName());

// A child of the client opens the pipe before the client does: it is not the program the
// launcher started, so it reads nothing, and the pipe is closed after it.
TEST(PipeClient, AProgramOtherThanTheClientGetsNothing) {
    const ScopedVariable mode("MORVANE_STANDIN_PIPE", std::string("intruder-first"));
    LaunchScene scene;
    scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_NE(TypeAndOk(scene, "not for you", "1").ok, 0u);
    EXPECT_EQ(scene.Launcher().WaitForExit(20000), 0u) << scene.Launcher().Describe();
    ASSERT_TRUE(scene.WaitForRecords(3)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    const StartRecord* intruder = FindStartNamed(records, "intruder");
    // The intruder is a copy of the same program: told apart by its own name.
    const StartRecord* client = FindStartNamed(records, "plink");
    ASSERT_NE(intruder, nullptr) << Modules(records);
    ASSERT_NE(client, nullptr) << Modules(records);
    ASSERT_NE(intruder->pid, client->pid);
    EXPECT_EQ(FieldOf(*intruder, "pipe"), "opened") << "the intruder did not come first";
    EXPECT_EQ(FieldOf(*intruder, "pipedata"), "");
    EXPECT_EQ(FieldOf(*client, "intruder"), "ended");
    EXPECT_NE(FieldOf(*client, "pipe"), "opened");
    EXPECT_EQ(client->Field("pipedata"), std::nullopt);
    for (const StartRecord& record : records)
        EXPECT_EQ(record.cmdline.find("not for you"), std::string::npos) << record.cmdline;
}

struct NeverOpenedCase {
    const char* name;
    std::string lifetimeMs; // of the client, which never opens the pipe
    bool clientEnds;        // within the handover: then no viewer, but the tunnel's end is told
    DWORD leastMs; // from Ok to the viewer's start (when the system made it) or the message
    DWORD mostMs;
};

MORVANE_PRINTS_NAME(NeverOpenedCase)

// Sleep 1 ms: the handover alone holds the viewer back. A client that ended has no tunnel.
// Measured on two CPUs with five runs at once, the viewer was started at most 25 ms after the
// limit, and the message shown 400 ms after Ok when the client ends (its own start under Wine
// and its 300 ms).
const NeverOpenedCase kNeverOpenedCases[] = {
    {"ClientStaysTheLimitHolds", "60000", false, 9500, 11500},
    {"ClientEndsTheWaitEnds", "300", true, 250, 4000},
};

class NeverOpened : public ::testing::TestWithParam<NeverOpenedCase> {};

TEST_P(NeverOpened, TheHandoverEndsAtTheLimitOrWhenTheClientEnds) {
    const NeverOpenedCase& c = GetParam();
    const ScopedVariable mode("MORVANE_STANDIN_PIPE", std::string("never"));
    const ScopedVariable lifetime("MORVANE_STANDIN_LIFETIME_MS", c.lifetimeMs);
    LaunchScene scene;
    scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    const PipeRun run = TypeAndOk(scene, "pw", "1");
    ASSERT_NE(run.ok, 0u);
    uint64_t waited = 0;
    if (c.clientEnds) {
        HWND box = scene.Launcher().WaitForMessageBox(20000);
        waited = MillisecondsBetween(run.ok, NowFileTime());
        ExpectStartError(scene, box,
                         "Error starting Plink: The tunnel ended before it was up (exit status 0)");
        EXPECT_EQ(FindStart(scene.Records(), "\\work\\vncviewer.exe"), nullptr)
            << Modules(scene.Records());
        EXPECT_TRUE(scene.Launcher().Running());
    } else {
        EXPECT_EQ(scene.Launcher().WaitForExit(20000), 0u) << scene.Launcher().Describe();
        ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
        const std::vector<StartRecord> records = scene.Records();
        const StartRecord* viewer = FindStart(records, "\\work\\vncviewer.exe");
        ASSERT_NE(viewer, nullptr);
        // From Ok to the viewer's start as the launcher asked for it, the viewer's own start-up
        // left out.
        const std::optional<std::string> created = viewer->Field("created");
        ASSERT_TRUE(created.has_value());
        waited = MillisecondsBetween(run.ok, std::strtoull(created->c_str(), nullptr, 10));
    }
    EXPECT_GE(waited, c.leastMs);
    EXPECT_LE(waited, c.mostMs);
}

INSTANTIATE_TEST_SUITE_P(Clients, NeverOpened, ::testing::ValuesIn(kNeverOpenedCases),
                         morvane_cases::ByName());

// The launcher's random source, replaced in the running launcher as a debugger could: its
// import of ADVAPI32's SystemFunction036 (RtlGenRandom) is pointed at a few bytes of code that
// fill the buffer with 0x5a. The pipe's name is then known before Ok.
const char kFixedPipeName[] = "\\\\.\\pipe\\morvane-5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

bool FixLaunchersRandom(DWORD pid) {
    const uintptr_t slot = ImportSlotOf(pid, LauncherPath(), "ADVAPI32.dll", "SystemFunction036");
    if (slot == 0)
        return false;
    // push edi; mov edi,[esp+8]; mov ecx,[esp+12]; mov al,0x5a; rep stosb; pop edi; mov al,1;
    // ret 8
    const unsigned char code[] = {0x57, 0x8B, 0x7C, 0x24, 0x08, 0x8B, 0x4C, 0x24, 0x0C, 0xB0,
                                  0x5A, 0xF3, 0xAA, 0x5F, 0xB0, 0x01, 0xC2, 0x08, 0x00};
    HANDLE process =
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ, FALSE, pid);
    EXPECT_NE(process, nullptr);
    if (process == nullptr)
        return false;
    void* stub = ::VirtualAllocEx(process, nullptr, sizeof code, MEM_COMMIT | MEM_RESERVE,
                                  PAGE_EXECUTE_READWRITE);
    SIZE_T written = 0;
    const bool done = stub != nullptr &&
                      ::WriteProcessMemory(process, stub, code, sizeof code, &written) &&
                      ReplaceImport(process, slot, reinterpret_cast<uintptr_t>(stub), nullptr);
    ::CloseHandle(process);
    EXPECT_TRUE(done) << "cannot replace the launcher's random source: " << ::GetLastError();
    return done;
}

TEST(PipeName, APipeMadeBeforehandStopsTheLaunchAndNothingIsWritten) {
    LaunchScene scene;
    scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    ASSERT_TRUE(FixLaunchersRandom(scene.Launcher().Pid()));
    // Made as the launcher would make it, but open to more instances: a squatter's pipe that a
    // client would reach first.
    HANDLE squatter =
        ::CreateNamedPipeA(kFixedPipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 512, 0, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
    OVERLAPPED connection = {};
    connection.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(::ConnectNamedPipe(squatter, &connection));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    scene.SetText(kUserName, "alice");
    scene.SetText(kPassword, "squatted");
    scene.ClickOk();
    HWND box = scene.Launcher().WaitForMessageBox();
    ASSERT_NE(box, nullptr) << scene.Launcher().Describe() << Modules(scene.Records())
                            << " squatter connected: "
                            << (::WaitForSingleObject(connection.hEvent, 0) == WAIT_OBJECT_0);
    ExpectStartError(scene, box, "Error starting Plink: The pipe for the password cannot be made");
    // Nothing started, nobody connected to the squatter's pipe, the window stays.
    EXPECT_TRUE(scene.Records().empty()) << Modules(scene.Records());
    EXPECT_TRUE(scene.StandinProcesses().empty());
    EXPECT_EQ(::WaitForSingleObject(connection.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(PressOk(box));
    ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    EXPECT_TRUE(scene.Launcher().Running());
    ::CancelIo(squatter);
    ::CloseHandle(squatter);
    ::CloseHandle(connection.hEvent);
}

} // namespace

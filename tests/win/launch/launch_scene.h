// A stage for the launch tests: a fresh directory in which the launcher runs,
// stand-in programs placed where the search may find them, a PATH of the
// test's choosing, and the records the stand-ins leave of how they were
// started. The scene is the harness's LauncherWindow for the launcher it
// starts, with everything that drives and reads it.
#pragma once

#include "harness.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane_test {

// An environment variable of this process, which the launcher and the stand-ins inherit, set
// (nullopt removes it) for as long as the object lives; then what was there before, or its
// absence, is put back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    // Another value until the end, which still puts back the one from before.
    void Set(const std::optional<std::string>& value) const;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

// One start of a stand-in, as it wrote it down (standins/recorder.cpp).
struct StartRecord {
    DWORD pid = 0;
    DWORD ppid = 0;
    uint64_t time = 0; // FILETIME of the start, 100 ns units
    std::string module;
    std::string cwd;
    std::vector<std::string> argv;
    std::string cmdline;
    // Every field as written, unescaped, the ones above included.
    std::vector<std::pair<std::string, std::string>> fields;
    // The value of a field, or nullopt when the record has none.
    std::optional<std::string> Field(const std::string& name) const;
};

// The fields of one log line, name and value, in the order written.
using LogFields = std::vector<std::pair<std::string, std::string>>;
// The complete lines of a stand-in's log, empty ones left out, each split at its tabs into
// name=value fields (values as written). A writer writes its line in one go, but a read may
// still see only the start of it: a line counts once its line end is there.
std::vector<LogFields> CompleteLogLines(const std::string& log);

std::vector<StartRecord> ParseStartRecords(const std::string& log);
// The first start of the program whose file name ends in name (case ignored), or null.
const StartRecord* FindStart(const std::vector<StartRecord>& records, const std::string& name);
// The first start whose own argv[0] is programName (the tunnel's is "plink"), or null.
const StartRecord* FindStartNamed(const std::vector<StartRecord>& records,
                                  const std::string& programName);

// A tunnel client's words after its own name, less the forward's local port
// (the last word, after "-L"); all of its words when it got no "-L" before its last one.
std::vector<std::string> ReceivedArguments(const StartRecord& record);

// The local port of an Ok run in the given second when nothing listens there:
// the first draw of the Microsoft C run-time's generator seeded with it, plus 6000.
int32_t LocalPortForSecond(uint32_t seconds);
// The first count draws of that generator as ports: an Ok takes the first one
// on which nothing listens, of the first kLocalPortDraws.
constexpr int kLocalPortDraws = 8;
std::vector<int32_t> LocalPortDraws(uint32_t seconds, int count = kLocalPortDraws);
// The first draws of every second from first to last.
std::vector<int32_t> LocalPortsBetween(uint32_t first, uint32_t last);
// Every port that an Ok in a second from first to last may take (the draws of
// each second): Oks of tests that run beside this one may hold the first draws.
std::vector<int32_t> LocalPortChoicesBetween(uint32_t first, uint32_t last);

inline uint64_t MillisecondsBetween(uint64_t earlier, uint64_t later) {
    return later > earlier ? (later - earlier) / 10000 : 0;
}

// Windows path of the stand-in program (MORVANE_STANDIN_RECORDER).
std::string RecorderPath();
// The stand-ins with the version resource of PuTTY's plink 0.76 and 0.78
// (MORVANE_STANDIN_PLINK076, MORVANE_STANDIN_PLINK078).
std::string Plink076Path();
std::string Plink078Path();
// ... of 0.70 (before -no-antispoof) and 0.71 (the first with it): MORVANE_STANDIN_PLINK070,
// MORVANE_STANDIN_PLINK071.
std::string Plink070Path();
std::string Plink071Path();

// One line of what a stand-in tunnel did with its port (standins/tunnel_listen.h): found it
// bound already at its start, listened at a time or failed to, or ended with a status instead.
struct TunnelEvent {
    DWORD pid = 0;
    int32_t port = 0;
    std::string bindError; // another program had the port at the stand-in's start
    bool listened = false;
    uint64_t listenTime = 0; // FILETIME just before listen()
    std::string error;       // listen()'s error, when it failed
    bool ended = false;
    DWORD status = 0;
    uint64_t endTime = 0;
};
std::vector<TunnelEvent> ParseTunnelEvents(const std::string& log);

bool ProcessRunning(DWORD pid);

// The foreground window, its class, title and process: for failure messages
// about the focus.
std::string DescribeForeground();

class LaunchScene;

// A failed start of the tunnel client or the viewer: an "Error" box owned by the window,
// with the text, an OK button and no icon.
void ExpectStartError(const LaunchScene& scene, HWND box, const std::string& text);

class LaunchScene : public LauncherWindow {
public:
    // MORVANE_STANDIN_LOG, MORVANE_STANDIN_LISTEN_LOG and PATH are set for the launcher and
    // the stand-ins it starts; PATH starts out as a single directory that does not exist.
    LaunchScene();
    ~LaunchScene();
    LaunchScene(const LaunchScene&) = delete;
    LaunchScene& operator=(const LaunchScene&) = delete;

    // The launcher's current directory.
    const std::string& WorkDir() const { return m_work; }
    // Another directory (created), e.g. for PATH.
    std::string Dir(const std::string& name);
    std::string Root() const { return m_root.Path(); }

    // The stand-in program, copied under name into directory.
    void PlaceStandin(const std::string& directory, const std::string& name);
    // Another program (source, a Windows path), copied under name into directory.
    void PlaceProgram(const std::string& directory, const std::string& name,
                      const std::string& source);
    void PlaceFile(const std::string& directory, const std::string& name,
                   const std::string& content);

    // nullopt removes PATH.
    void SetSearchPath(const std::optional<std::string>& path);

    // Starts the launcher in WorkDir and waits for its window; false (with a
    // failure) when no window came.
    bool Start(const std::string& arguments) { return Open(arguments, m_work); }
    LaunchedProcess& Launcher() { return Process(); }

    std::vector<StartRecord> Records() const;
    // The stand-in tunnels' log (MORVANE_STANDIN_LISTEN_LOG, set for the scene).
    std::vector<TunnelEvent> TunnelEvents() const;
    // Waits until at least count records are there; false after the timeout.
    bool WaitForRecords(size_t count, DWORD timeoutMs = kDefaultTimeoutMs) const;
    // The running processes whose program file lies in this scene's
    // directories: the stand-ins, recorded or not yet.
    std::vector<DWORD> StandinProcesses() const;
    // Ends each of them by its process id.
    void StopStandins();
    // Once the launcher has ended, nothing can start any more when every process that came
    // into the test's job after the launcher's own start (what the launcher started, and what
    // those started in turn) has ended. Waits for that, or until a stand-in of the scene runs
    // or has written its record (something did start); false while the launcher runs or after
    // the timeout, with the processes still waited for in *waitedFor.
    bool WaitUntilNothingMoreStarts(DWORD timeoutMs, std::string* waitedFor);

    std::string MarkerPath() const { return m_work + "\\defaults.cfg"; }

private:
    TempDir m_root;
    std::string m_work;
    std::string m_log;
    std::string m_tunnelLog;
    ScopedVariable m_logVariable;
    ScopedVariable m_tunnelLogVariable;
    ScopedVariable m_pathVariable;
};

} // namespace morvane_test

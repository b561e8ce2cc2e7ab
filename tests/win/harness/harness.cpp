#include "harness.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace morvane_test {

namespace {

// Limits how long a sent message waits for its answer, so that a launcher that hangs fails a test
// instead of blocking it.
constexpr UINT kSendTimeoutMs = 5000;

std::string ErrorText(DWORD error) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "error %lu", static_cast<unsigned long>(error));
    return buffer;
}

// Deletes a file, or a directory with its contents first, because RemoveDirectory takes only an
// empty one. A path that does not exist is ignored, and so are errors.
void RemoveTree(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // Windows refuses to delete a read-only file, and SetReadOnly lets a test leave one behind.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::DeleteFileA(path.c_str());
        return;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            // Without this test the recursion would enter the directory itself again, and its
            // parent.
            if (name != "." && name != "..")
                RemoveTree(path + "\\" + name);
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryA(path.c_str());
}

// Carries the wanted process ID and the result list through the single LPARAM that EnumWindows
// passes on.
struct EnumState {
    DWORD pid;
    std::vector<HWND>* windows;
};

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param) {
    auto* state = reinterpret_cast<EnumState*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid == state->pid)
        state->windows->push_back(window);
    // TRUE keeps the enumeration going, since one process may own several top-level windows.
    return TRUE;
}

// Builds the lParam of a key message: repeat count 1 in the low bits, the scan code from bit 16,
// Alt in bit 29. A release also sets bit 30, the key was down, and bit 31, it is going up. Scan
// code 0x3E pressed with Alt gives 0x203E0001.
LPARAM KeyParam(UINT vk, bool alt, bool up) {
    const UINT scan = ::MapVirtualKeyA(vk, MAPVK_VK_TO_VSC);
    LPARAM param = 1 | (static_cast<LPARAM>(scan & 0xFF) << 16);
    if (alt)
        param |= 1 << 29;
    if (up)
        param |= (1 << 30) | (1u << 31);
    return param;
}

// The test display has no window manager; Wine would wait for one 2 s whenever a shown
// window of the launcher is destroyed. Set once, before the first test runs.
struct UnmanagedLauncherWindows {
    UnmanagedLauncherWindows() {
        if (!UnderWine())
            return;
        HKEY key = nullptr;
        if (::RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Wine\\AppDefaults\\morvane.exe\\X11 Driver", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        // An array, so that sizeof counts the terminating null, which belongs to the data of a
        // REG_SZ value.
        static const char kNo[] = "N";
        ::RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNo), sizeof kNo);
        ::RegCloseKey(key);
    }
};
// The constructor does the work. The registry value is not removed afterwards and stays for later
// runs.
const UnmanagedLauncherWindows unmanagedLauncherWindows;

} // namespace

// Wine's ntdll exports wine_get_version; the one in Windows does not.
bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A path with a drive letter is returned unchanged. Others are taken as Unix paths and put on Z:,
// which Wine maps to the root directory by default: /build/morvane.exe becomes
// Z:\build\morvane.exe.
std::string ToWindowsPath(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':')
        return path;
    std::string result = "Z:";
    for (char c : path)
        result += c == '/' ? '\\' : c;
    return result;
}

// An empty variable counts as unset. The failure is recorded, and the fallback name lets the
// caller go on.
std::string ProgramPathFrom(const char* variable, const char* fallbackName) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << variable << " is not set";
        return fallbackName;
    }
    return ToWindowsPath(value);
}

std::string LauncherPath() {
    return ProgramPathFrom("MORVANE_EXE", "morvane.exe");
}

// Nothing needs escaping, because a Windows file name cannot contain a quote.
std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// The name joins the process ID, a counter shared by the objects of this process, and the tick
// count, so test programs running side by side do not collide. If a name is taken, the next
// attempt has a new counter value. When no attempt succeeds, m_path stays empty and the destructor
// removes nothing.
TempDir::TempDir() {
    char base[MAX_PATH];
    DWORD length = ::GetTempPathA(sizeof base, base);
    // GetTempPath returns 0 on failure and the size it needs when the buffer is too small; in both
    // cases the buffer holds no usable path.
    std::string root = length > 0 && length < sizeof base ? std::string(base, length) : "C:\\";
    if (!root.empty() && root.back() == '\\')
        root.pop_back();
    static LONG counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[96];
        std::snprintf(name, sizeof name, "\\morvane-test-%lu-%ld-%lu",
                      static_cast<unsigned long>(::GetCurrentProcessId()),
                      static_cast<long>(::InterlockedIncrement(&counter)),
                      static_cast<unsigned long>(::GetTickCount()));
        std::string candidate = root + name;
        if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
            m_path = candidate;
            return;
        }
    }
    ADD_FAILURE() << "no temporary directory could be made under " << root;
}

// Declare the directory before the processes that run in it: locals are destroyed in reverse
// order, and Windows does not remove a directory that is some process's current directory.
TempDir::~TempDir() {
    if (!m_path.empty())
        RemoveTree(m_path);
}

// The path is returned even when the directory could not be made; the recorded failure is the only
// sign of that.
std::string TempDir::Sub(const std::string& name) const {
    std::string path = File(name);
    if (!::CreateDirectoryA(path.c_str(), nullptr))
        ADD_FAILURE() << "cannot make " << path << ": " << ErrorText(::GetLastError());
    return path;
}

std::string CopyLauncherTo(const std::string& directory, const std::string& name) {
    std::string target = directory + "\\" + name;
    // FALSE lets the copy replace an existing file of that name.
    if (!::CopyFileA(LauncherPath().c_str(), target.c_str(), FALSE))
        ADD_FAILURE() << "cannot copy the launcher to " << target << ": "
                      << ErrorText(::GetLastError());
    return target;
}

// A process still running when its object goes out of scope is ended, so a test that stops at a
// failed assertion leaves no launcher behind.
LaunchedProcess::~LaunchedProcess() {
    Kill();
}

// One object owns the handle. The source is left with null, which makes its Kill do nothing.
LaunchedProcess::LaunchedProcess(LaunchedProcess&& other) noexcept
    : m_process(std::exchange(other.m_process, nullptr)), m_pid(std::exchange(other.m_pid, 0)),
      m_threadId(std::exchange(other.m_threadId, 0)) {}

LaunchedProcess& LaunchedProcess::operator=(LaunchedProcess&& other) noexcept {
    if (this != &other) {
        // Ends the process held so far and closes its handle, which would otherwise be lost when
        // it is overwritten.
        Kill();
        m_process = std::exchange(other.m_process, nullptr);
        m_pid = std::exchange(other.m_pid, 0);
        m_threadId = std::exchange(other.m_threadId, 0);
    }
    return *this;
}

namespace {

// The job that holds every process a test program starts. Its handle is never closed: it
// closes when the test program ends, however it ends, and the system then ends the job's
// processes.
HANDLE TestJob() {
    static const HANDLE job = [] {
        HANDLE created = ::CreateJobObjectA(nullptr, nullptr);
        if (created == nullptr) {
            ADD_FAILURE() << "no job object: " << ErrorText(::GetLastError());
            return created;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits))
            ADD_FAILURE() << "the job would not end its processes: " << ErrorText(::GetLastError());
        return created;
    }();
    return job;
}

} // namespace

std::vector<DWORD> JobProcessIds() {
    // Room for the ids of far more processes than a test starts; the count says how many came.
    std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 4096 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    std::vector<DWORD> ids;
    if (!::QueryInformationJobObject(TestJob(), JobObjectBasicProcessIdList, list,
                                     static_cast<DWORD>(buffer.size()), nullptr)) {
        ADD_FAILURE() << "the test's job does not list its processes: "
                      << ErrorText(::GetLastError());
        return ids;
    }
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
    return ids;
}

// An empty application makes Windows take the program from the first word of the line, and an
// empty directory gives the child the test's own current directory. If the start fails, the result
// holds no process, and its methods treat that as not running.
LaunchedProcess LaunchedProcess::Start(const std::string& commandLine, const std::string& directory,
                                       int showState, const std::string& application) {
    LaunchedProcess result;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // Without the flag Windows ignores wShowWindow, and the program starts as if no show state had
    // been asked for.
    if (showState != kNoShowState) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = static_cast<WORD>(showState);
    }
    PROCESS_INFORMATION info = {};
    // CreateProcess takes a pointer to writable text, so it gets a copy of the line with its own
    // terminating null.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!::CreateProcessA(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                          nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
        ADD_FAILURE() << "cannot start [" << commandLine << "] in " << directory << ": "
                      << ErrorText(::GetLastError());
        return result;
    }
    // In the job before its first instruction: whatever it starts is in the job as well.
    if (!::AssignProcessToJobObject(TestJob(), info.hProcess))
        ADD_FAILURE() << "cannot put [" << commandLine
                      << "] into the test's job: " << ErrorText(::GetLastError());
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    // The process handle passes to the result, which closes it in Kill; of the thread only the ID
    // is kept.
    result.m_process = info.hProcess;
    result.m_pid = info.dwProcessId;
    result.m_threadId = info.dwThreadId;
    return result;
}

// Gives kStillRunning both on a timeout and when nothing was started. The exit code is read only
// after the handle is signalled.
DWORD LaunchedProcess::WaitForExit(DWORD timeoutMs) {
    if (m_process == nullptr)
        return kStillRunning;
    if (::WaitForSingleObject(m_process, timeoutMs) != WAIT_OBJECT_0)
        return kStillRunning;
    DWORD code = kStillRunning;
    ::GetExitCodeProcess(m_process, &code);
    return code;
}

// A wait of 0 ms just asks whether the process has ended. The exit code would not tell for
// certain, because a process may itself end with 259, the value that GetExitCodeProcess gives for
// a running one.
bool LaunchedProcess::Running() const {
    return m_process != nullptr && ::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
}

bool LaunchedProcess::WaitForIdle(DWORD timeoutMs) const {
    return m_process != nullptr && ::WaitForInputIdle(m_process, timeoutMs) == 0;
}

// May be called repeatedly, because the null handle marks that nothing is left to end.
void LaunchedProcess::Kill() {
    if (m_process == nullptr)
        return;
    // TerminateProcess returns before the process is gone. The wait that follows lets it release
    // its files and current directory before a TempDir tries to remove them.
    if (::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(m_process, 0xDEAD);
        ::WaitForSingleObject(m_process, 5000);
    }
    ::CloseHandle(m_process);
    m_process = nullptr;
}

std::vector<HWND> LaunchedProcess::TopLevelWindows() const {
    return TopLevelWindowsOf(m_pid);
}

// Describes the state for failure messages: whether the process runs or how it ended, and the
// class, visibility and text of its windows.
std::string LaunchedProcess::Describe() const {
    if (m_process == nullptr)
        return "not started";
    std::string text;
    char line[160];
    DWORD code = 0;
    ::GetExitCodeProcess(m_process, &code);
    if (Running())
        std::snprintf(line, sizeof line, "process %lu running", static_cast<unsigned long>(m_pid));
    else
        std::snprintf(line, sizeof line, "process %lu ended with %lu",
                      static_cast<unsigned long>(m_pid), static_cast<unsigned long>(code));
    text = line;
    for (HWND window : TopLevelWindows()) {
        std::snprintf(line, sizeof line, "; window %p class %s %s [", static_cast<void*>(window),
                      ClassNameOf(window).c_str(), ::IsWindowVisible(window) ? "shown" : "hidden");
        text += line + TextOf(window) + "]";
    }
    return text;
}

// Polls the top-level windows until the predicate accepts one. Null means that the time ran out or
// that the process ended first, which stops the wait early.
HWND LaunchedProcess::WaitForWindow(const std::function<bool(HWND)>& predicate,
                                    DWORD timeoutMs) const {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND window : TopLevelWindows()) {
                if (predicate(window)) {
                    found = window;
                    return true;
                }
            }
            // A process that has ended will show nothing more.
            return !Running();
        },
        timeoutMs);
    return found;
}

HWND LaunchedProcess::WaitForLauncherWindow(DWORD timeoutMs) const {
    return WaitForWindow(IsLauncherFrame, timeoutMs);
}

HWND LaunchedProcess::WaitForMessageBox(DWORD timeoutMs) const {
    // A message box exists before it is shown, so it is accepted only once it is visible.
    return WaitForWindow([](HWND w) { return IsMessageBox(w) && ::IsWindowVisible(w); }, timeoutMs);
}

LaunchedProcess StartLauncher(const std::string& arguments, const std::string& directory,
                              int showState) {
    return LaunchedProcess::Start(Quoted(LauncherPath()) + " " + arguments, directory, showState);
}

bool LauncherWindow::Open(const std::string& arguments, const std::string& directory,
                          int showState) {
    // The two steps can also be called separately, so that a test can start many launchers before
    // it waits for the first.
    Start(arguments, directory, showState);
    return WaitForFrame();
}

void LauncherWindow::Start(const std::string& arguments, const std::string& directory,
                           int showState) {
    StartLine(Quoted(LauncherPath()) + " " + arguments, directory, showState);
}

// The other ways to start a launcher from this class end here. The old frame is forgotten, and the
// assignment to m_process ends a process that is still held from an earlier start.
void LauncherWindow::StartLine(const std::string& commandLine, const std::string& directory,
                               int showState, const std::string& application) {
    m_what = commandLine;
    m_frame = nullptr;
    m_process = LaunchedProcess::Start(commandLine, directory, showState, application);
}

void LauncherWindow::StartCopy(const std::string& program, const std::string& arguments,
                               const std::string& directory) {
    // Naming the program as the application too makes Windows start exactly this file, whatever
    // the command line would lead to.
    StartLine(Quoted(program) + " " + arguments, directory, kNoShowState, program);
}

bool LauncherWindow::WaitForFrame(DWORD timeoutMs) {
    m_frame = m_process.WaitForLauncherWindow(timeoutMs);
    if (m_frame == nullptr) {
        ADD_FAILURE() << "no launcher window for [" << m_what << "]: " << m_process.Describe();
        return false;
    }
    // The frame is accepted as soon as its title matches, perhaps while the program is still
    // starting up; the idle wait gives it time to finish. Its result is not checked.
    m_process.WaitForIdle();
    return true;
}

// Returns null and records a failure when the control is missing. If several share the ID, the
// first in Z order is taken.
HWND LauncherWindow::Control(int id) const {
    HWND control = ChildWithId(m_frame, id);
    if (control == nullptr)
        ADD_FAILURE() << "no control " << id << " in the launcher window";
    return control;
}

// The viewer choices share one control ID, so they are told apart by their text, which must match
// exactly.
HWND LauncherWindow::Choice(const char* text) const {
    for (HWND choice : ChildrenWithId(m_frame, kViewerChoice)) {
        if (TextOf(choice) == text)
            return choice;
    }
    ADD_FAILURE() << "no choice \"" << text << "\" in the launcher window";
    return nullptr;
}

HWND LauncherWindow::UltraRealChoice() const {
    return Choice("UltraVNC, RealVNC");
}

HWND LauncherWindow::TightChoice() const {
    return Choice("TightVNC");
}

std::string LauncherWindow::Text(int id) const {
    return TextOf(Control(id));
}

bool LauncherWindow::Checked(HWND choice) {
    return CheckOf(choice) == BST_CHECKED;
}

void LauncherWindow::SetText(int id, const std::string& text) const {
    HWND control = Control(id);
    // Sent, not posted, so the text is in place on return. Windows copies the string of WM_SETTEXT
    // into the other process; reading it back shows whether the control took it.
    Send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    EXPECT_EQ(TextOf(control), text) << "control " << id;
}

// Unlike SetText, this goes through the control's handling of typed characters, so its text limit
// applies. The characters have been handled on return.
void LauncherWindow::Type(int id, const std::string& text) const {
    PostChars(Control(id), text);
    Settle();
}

void LauncherWindow::Click(int id) const {
    if (id == kOk)
        ClaimLaunchSecond();
    morvane_test::Click(Control(id));
}

void LauncherWindow::SelectFamily(bool tightVnc) const {
    HWND choice = tightVnc ? TightChoice() : UltraRealChoice();
    morvane_test::Click(choice);
    // The click is only posted, so the new check state may take a moment to appear.
    EXPECT_TRUE(WaitUntil([&] { return Checked(choice); }, 5000)) << "the choice was not selected";
}

void LauncherWindow::Close() const {
    PostClose(m_frame);
}

void LauncherWindow::CloseAndExpectEnd() {
    Close();
    EXPECT_EQ(WaitForExit(), 0u) << Describe();
}

void LauncherWindow::Settle() const {
    // The sleep field serves only as the edit control that FlushPosted needs.
    EXPECT_TRUE(FlushPosted(Control(kSleepTime)));
}

HWND LauncherWindow::WaitForBox(DWORD timeoutMs) const {
    return m_process.WaitForMessageBox(timeoutMs);
}

// The predicate is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep.
bool WaitUntil(const std::function<bool()>& predicate, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (predicate())
            return true;
        if (::GetTickCount64() >= deadline)
            return false;
        ::Sleep(20);
    }
}

// Waits until the messages posted so far to the edit control's thread have been handled. A raised
// text limit is posted behind them as a mark: when the limit reads 30001 instead of 30000, the
// queue has been worked through up to there, and the old limit is sent back. A sent message alone
// would prove nothing, because it overtakes posted ones.
bool FlushPosted(HWND edit, DWORD timeoutMs) {
    const LRESULT limit = Send(edit, EM_GETLIMITTEXT);
    // Handling a message may post further ones, which land behind the first mark; the second round
    // waits for those.
    for (int round = 0; round < 2; ++round) {
        if (!::PostMessageA(edit, EM_SETLIMITTEXT, static_cast<WPARAM>(limit + 1), 0))
            return false;
        const bool done =
            WaitUntil([&] { return Send(edit, EM_GETLIMITTEXT) == limit + 1; }, timeoutMs);
        Send(edit, EM_SETLIMITTEXT, static_cast<WPARAM>(limit));
        if (!done) {
            ADD_FAILURE() << "posted messages were not handled within " << timeoutMs << " ms";
            return false;
        }
    }
    return true;
}

std::vector<HWND> TopLevelWindowsOf(DWORD pid) {
    std::vector<HWND> windows;
    EnumState state{pid, &windows};
    ::EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&state));
    return windows;
}

// Walks the direct children in Z order. EnumChildWindows would bring in their descendants as well.
std::vector<HWND> ChildrenOf(HWND parent) {
    std::vector<HWND> children;
    for (HWND child = ::GetWindow(parent, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

std::vector<HWND> ChildrenWithId(HWND parent, int id) {
    std::vector<HWND> result;
    for (HWND child : ChildrenOf(parent)) {
        if (::GetDlgCtrlID(child) == id)
            result.push_back(child);
    }
    return result;
}

HWND ChildWithId(HWND parent, int id) {
    std::vector<HWND> children = ChildrenWithId(parent, id);
    return children.empty() ? nullptr : children.front();
}

// #32770 is the system's class for dialogs in general, so other dialogs match as well as message
// boxes.
bool IsMessageBox(HWND window) {
    return ClassNameOf(window) == "#32770";
}

bool IsLauncherFrame(HWND window) {
    // rfind from position 0 can match only at the start, so this tests for a prefix. Dialogs are
    // excluded because their caption may begin with the same word.
    return !IsMessageBox(window) && TextOf(window).rfind("Morvane ", 0) == 0;
}

std::string ClassNameOf(HWND window) {
    char name[256] = {};
    int length = ::GetClassNameA(window, name, sizeof name);
    return std::string(name, length > 0 ? length : 0);
}

// WM_GETTEXT is sent because GetWindowText does not fetch the text of a control in another
// process. Text beyond 4095 characters is cut off. A window that does not answer yields a fixed
// text and no recorded failure, so Describe can be used on a hung program.
std::string TextOf(HWND window) {
    char text[4096] = {};
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                               SMTO_ABORTIFHUNG, kSendTimeoutMs, &copied))
        return "<no answer>";
    return std::string(text, copied);
}

std::wstring WideTextOf(HWND window) {
    wchar_t text[4096] = {};
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXT, sizeof text / sizeof text[0],
                               reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                               &copied))
        return L"<no answer>";
    return std::wstring(text, copied);
}

LRESULT WideTextLength(HWND window) {
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                               &length)) {
        ADD_FAILURE() << "WM_GETTEXTLENGTH to " << window << " got no answer";
        return -1;
    }
    return static_cast<LRESULT>(length);
}

DWORD StyleOf(HWND window) {
    return static_cast<DWORD>(::GetWindowLongA(window, GWL_STYLE));
}

DWORD ExStyleOf(HWND window) {
    return static_cast<DWORD>(::GetWindowLongA(window, GWL_EXSTYLE));
}

RECT WindowRectOf(HWND window) {
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    return rect;
}

RECT ClientRectOf(HWND window) {
    RECT rect = {};
    ::GetClientRect(window, &rect);
    return rect;
}

// A RECT has the layout of two points, so a count of 2 converts both corners from screen
// coordinates to the parent's client area.
RECT RectInParentClient(HWND child) {
    RECT rect = WindowRectOf(child);
    ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Without an answer a failure is recorded and 0 returned, so 0 by itself does not tell whether the
// window replied. A window that Windows already considers hung is given up before the time limit.
LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutA(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                               &result))
        ADD_FAILURE() << "message " << message << " to " << window << " got no answer";
    return static_cast<LRESULT>(result);
}

// WM_NULL has no effect, so the reply shows only that the thread is handling messages. No failure
// is recorded, which lets a test expect false.
bool Answers(HWND window, DWORD timeoutMs) {
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &result) != 0;
}

LRESULT CheckOf(HWND button) {
    return Send(button, BM_GETCHECK);
}

LRESULT PasswordCharOf(HWND edit) {
    return Send(edit, EM_GETPASSWORDCHAR);
}

// GetFocus knows only the windows of the calling thread's queue; GetGUIThreadInfo can ask about a
// thread of another process. Any window of that thread will do, and null also stands for a failed
// query.
HWND FocusOf(HWND anyWindowOfThread) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    DWORD thread = ::GetWindowThreadProcessId(anyWindowOfThread, nullptr);
    if (!::GetGUIThreadInfo(thread, &info))
        return nullptr;
    return info.hwndFocus;
}

bool IsShownMinimised(HWND window) {
    return ::IsIconic(window) != FALSE;
}

MessageBoxInfo ReadMessageBox(HWND box) {
    MessageBoxInfo info;
    info.caption = TextOf(box);
    info.owner = ::GetWindow(box, GW_OWNER);
    for (HWND child : ChildrenOf(box)) {
        const std::string cls = ClassNameOf(child);
        if (cls == "Button") {
            info.buttons.push_back(TextOf(child));
        } else if (cls == "Static") {
            // Icon and text are both of class Static, so the type bits of the style tell them
            // apart. The icon counts only if it is visible and really holds an image.
            if ((StyleOf(child) & SS_TYPEMASK) == SS_ICON) {
                if (::IsWindowVisible(child) && Send(child, STM_GETICON) != 0)
                    info.hasIcon = true;
            } else if (info.text.empty()) {
                // The first static control with a text provides the message; later ones are
                // ignored.
                info.text = TextOf(child);
            }
        }
    }
    return info;
}

// Posts to the box the command that its OK button would send. The ID is read from the button,
// because the OK button of a message box need not carry IDOK. True means that the command was
// posted, not that the box has closed.
bool PressOk(HWND box) {
    for (HWND child : ChildrenOf(box)) {
        if (ClassNameOf(child) == "Button" && TextOf(child) == "OK") {
            ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(child), BN_CLICKED),
                           reinterpret_cast<LPARAM>(child));
            return true;
        }
    }
    return false;
}

// Posted, because a sent BM_CLICK returns only when the click has been handled, and a handler that
// opens a message box would hold up the test until the box is closed.
void Click(HWND button) {
    ::PostMessageA(button, BM_CLICK, 0, 0);
}

uint64_t NowFileTime() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void ClaimLaunchSecond() {
    // Shared by every test program of the Wine prefix (one server, one namespace of names); the
    // mapping is kept open for the program's life, so that a claim outlives its Ok.
    static HANDLE mutex = ::CreateMutexA(nullptr, FALSE, "morvane-test-launch-second");
    static HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ULONGLONG),
                             "morvane-test-launch-second-map");
    static volatile ULONGLONG* claimed =
        mapping != nullptr ? static_cast<volatile ULONGLONG*>(
                                 ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                           : nullptr;
    // A second this program claimed already serves it again, while it lasts and leaves room:
    // a test may claim it before it takes the time of its press.
    // 300 ms at least left of the second, for the launcher to take its time() in it.
    const uint64_t kSecond = 10000000;
    const uint64_t kLatest = 7000000;
    static uint64_t mine = 0;
    const uint64_t at = NowFileTime();
    if (at / kSecond == mine && at % kSecond < kLatest)
        return;
    if (mutex == nullptr || claimed == nullptr)
        return;
    ::WaitForSingleObject(mutex, 60000);
    for (;;) {
        const uint64_t now = NowFileTime();
        const uint64_t second = now / kSecond;
        if (second > *claimed && now % kSecond < kLatest) {
            *claimed = second;
            mine = second;
            break;
        }
        ::Sleep(20);
    }
    ::ReleaseMutex(mutex);
}

void PostClose(HWND window) {
    ::PostMessageA(window, WM_CLOSE, 0, 0);
}

void PostSysCommand(HWND window, WPARAM command) {
    ::PostMessageA(window, WM_SYSCOMMAND, command, 0);
}

void PostKeyDown(HWND target, UINT vk, bool alt) {
    if (vk == VK_RETURN)
        ClaimLaunchSecond();
    ::PostMessageA(target, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, KeyParam(vk, alt, false));
}

void PostKeyPress(HWND target, UINT vk, bool alt) {
    PostKeyDown(target, vk, alt);
    ::PostMessageA(target, alt ? WM_SYSKEYUP : WM_KEYUP, vk, KeyParam(vk, alt, true));
}

void PostChars(HWND target, const std::string& text) {
    // As unsigned char, the code 0xE9 arrives as 233; a signed char would be extended to a huge
    // wParam.
    for (unsigned char c : text)
        ::PostMessageA(target, WM_CHAR, c, 1);
}

void PostWideChars(HWND target, const std::wstring& text) {
    for (wchar_t unit : text)
        ::PostMessageW(target, WM_CHAR, static_cast<WPARAM>(unit), 1);
}

void SendKeyInput(UINT vk, bool alt) {
    if (vk == VK_RETURN)
        ClaimLaunchSecond();
    std::vector<INPUT> inputs;
    auto key = [&](WORD code, bool up) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = code;
        input.ki.wScan = static_cast<WORD>(::MapVirtualKeyA(code, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    if (alt)
        key(VK_MENU, false);
    key(static_cast<WORD>(vk), false);
    key(static_cast<WORD>(vk), true);
    if (alt)
        key(VK_MENU, true);
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void MouseClickAt(HWND window, int x, int y) {
    POINT point = {x, y};
    ::ClientToScreen(window, &point);
    MouseClickAtScreen(point.x, point.y);
}

void MouseClickAtScreen(int x, int y) {
    // Two clicks close in time and place would make a double click, which an edit control
    // takes without moving the focus: wait out the double-click time when needed.
    static ULONGLONG lastTime = 0;
    // A point far from the screen, so the first click does not wait.
    static POINT lastPoint = {-1000, -1000};
    // With a double-click time of 500 ms the gap is 600 ms: a click at the same place 200 ms after
    // the last one waits another 400 ms.
    const ULONGLONG gap = ::GetDoubleClickTime() + 100;
    const ULONGLONG since = ::GetTickCount64() - lastTime;
    if (since < gap && std::abs(x - lastPoint.x) <= ::GetSystemMetrics(SM_CXDOUBLECLK) &&
        std::abs(y - lastPoint.y) <= ::GetSystemMetrics(SM_CYDOUBLECLK))
        ::Sleep(static_cast<DWORD>(gap - since));
    const POINT point = {x, y};
    const int width = ::GetSystemMetrics(SM_CXSCREEN);
    const int height = ::GetSystemMetrics(SM_CYSCREEN);
    INPUT inputs[3] = {};
    for (INPUT& input : inputs) {
        input.type = INPUT_MOUSE;
        // Absolute coordinates divide the primary screen into 65536 steps, whatever its size, and
        // adding half the width rounds to the nearest. On a screen 1024 wide, x = 512 gives 32768.
        input.mi.dx = static_cast<LONG>((point.x * 65536LL + width / 2) / width);
        input.mi.dy = static_cast<LONG>((point.y * 65536LL + height / 2) / height);
    }
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    ::SendInput(3, inputs, sizeof(INPUT));
    lastTime = ::GetTickCount64();
    lastPoint = point;
}

int Pixels::Count(const RECT& rect, COLORREF colour) const {
    return Count(rect, [colour](COLORREF c) { return c == colour; });
}

// The rectangle is clipped to the picture, so parts outside count as nothing. Its right and bottom
// edges are excluded, as is usual for a RECT.
int Pixels::Count(const RECT& rect, const std::function<bool(COLORREF)>& predicate) const {
    int count = 0;
    for (int y = rect.top; y < rect.bottom && y < height; ++y) {
        for (int x = rect.left; x < rect.right && x < width; ++x) {
            if (x >= 0 && y >= 0 && predicate(At(x, y)))
                ++count;
        }
    }
    return count;
}

// Copies an area of the source into a bitmap whose memory can be read directly, then converts it
// to COLORREF values. A width or height of 0 or less returns the Pixels object as constructed.
Pixels CapturePixels(HDC source, int left, int top, int width, int height) {
    Pixels pixels;
    if (width <= 0 || height <= 0)
        return pixels;
    pixels.width = width;
    pixels.height = height;
    HDC memory = ::CreateCompatibleDC(source);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height stores the top row first; otherwise the picture would come out upside
    // down.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // With 32 bits a pixel the rows need no padding, so one loop can run over the whole picture.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Kept to be selected back below, because a bitmap cannot be deleted while it is selected into
    // a device context.
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, source, left, top, SRCCOPY);
    ::GdiFlush();
    // GDI may batch its drawing, so the bits are read only after GdiFlush has completed the copy.
    const auto* raw = static_cast<const uint32_t*>(bits);
    pixels.colours.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < pixels.colours.size(); ++i) {
        const uint32_t bgra = raw[i];
        // The bitmap holds 0x00RRGGBB and a COLORREF 0x00BBGGRR, so red and blue change places:
        // 0x00FF8000 becomes 0x000080FF.
        pixels.colours[i] = RGB((bgra >> 16) & 0xFF, (bgra >> 8) & 0xFF, bgra & 0xFF);
    }
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    return pixels;
}

// Reads the screen, not the window, so whatever covers the client area is captured with it.
Pixels CaptureClient(HWND window) {
    const RECT client = ClientRectOf(window);
    POINT origin = {0, 0};
    ::ClientToScreen(window, &origin);
    HDC screen = ::GetDC(nullptr);
    Pixels pixels = CapturePixels(screen, origin.x, origin.y, client.right, client.bottom);
    ::ReleaseDC(nullptr, screen);
    return pixels;
}

bool FileExists(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& path) {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The RVA of the import address table's slot for dll!function in the exe file, or 0.
DWORD ImportSlotRva(const std::string& image, const char* dll, const char* function) {
    if (image.size() < sizeof(IMAGE_DOS_HEADER))
        return 0;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image.data() + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    auto at = [&](DWORD rva) -> const char* {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                return image.data() + s.PointerToRawData + (rva - s.VirtualAddress);
        }
        return nullptr;
    };
    const DWORD importRva =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(importRva));
         d != nullptr && d->Name != 0; ++d) {
        if (::lstrcmpiA(at(d->Name), dll) != 0)
            continue;
        const auto* names = reinterpret_cast<const DWORD*>(
            at(d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
        for (DWORD i = 0; names != nullptr && names[i] != 0; ++i) {
            if ((names[i] & IMAGE_ORDINAL_FLAG32) == 0 &&
                std::strcmp(at(names[i] + 2), function) == 0)
                return d->FirstThunk + i * 4;
        }
    }
    return 0;
}

} // namespace

uintptr_t ImportSlotOf(DWORD pid, const std::string& exe, const char* dll, const char* function) {
    const DWORD rva = ImportSlotRva(ReadWholeFile(exe), dll, function);
    EXPECT_NE(rva, 0u) << exe << " does not import " << dll << "!" << function;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    MODULEENTRY32 module = {};
    module.dwSize = sizeof module;
    // The first module is the program itself.
    const bool found = snapshot != INVALID_HANDLE_VALUE && ::Module32First(snapshot, &module);
    if (snapshot != INVALID_HANDLE_VALUE)
        ::CloseHandle(snapshot);
    EXPECT_TRUE(found) << "no module list of process " << pid;
    if (rva == 0 || !found)
        return 0;
    return reinterpret_cast<uintptr_t>(module.modBaseAddr) + rva;
}

bool ReplaceImport(HANDLE process, uintptr_t slot, uintptr_t replacement, uintptr_t* original) {
    void* target = reinterpret_cast<void*>(slot);
    DWORD old = 0;
    SIZE_T done = 0;
    uint32_t held = 0;
    const uint32_t value = static_cast<uint32_t>(replacement);
    const bool replaced = ::ReadProcessMemory(process, target, &held, sizeof held, &done) &&
                          ::VirtualProtectEx(process, target, sizeof value, PAGE_READWRITE, &old) &&
                          ::WriteProcessMemory(process, target, &value, sizeof value, &done) &&
                          ::VirtualProtectEx(process, target, sizeof value, old, &old);
    EXPECT_TRUE(replaced) << "cannot replace the import at " << slot << ": "
                          << ErrorText(::GetLastError());
    if (original != nullptr)
        *original = held;
    return replaced;
}

std::string ReadWholeFile(const std::string& path) {
    // Sharing for writing as well lets the file be read while another process has it open for
    // writing, provided that process shares reading.
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot read " << path << ": " << ErrorText(::GetLastError());
        return "";
    }
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file.
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    ::CloseHandle(file);
    return content;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    // CREATE_ALWAYS empties an existing file, so empty content leaves a file of 0 bytes. No
    // sharing is allowed while it is written.
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot write " << path << ": " << ErrorText(::GetLastError());
        return;
    }
    DWORD written = 0;
    if (!content.empty())
        ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
}

FILETIME LastWriteTime(const std::string& path) {
    // Cleared first, so that a path that cannot be queried gives a time of zero.
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // Changes this one flag and keeps the others, such as hidden or archive.
    attributes =
        readOnly ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~FILE_ATTRIBUTE_READONLY;
    return ::SetFileAttributesA(path.c_str(), attributes) != FALSE;
}

// Asks Wine for the Unix name of a Windows path. The function is looked up at run time because
// kernel32 has it only under Wine; elsewhere, or when Wine finds no name, the result is empty.
std::string UnixPathOf(const std::string& path) {
    using Translate = char*(CDECL*)(LPCWSTR);
    auto translate = reinterpret_cast<Translate>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (translate == nullptr)
        return std::string();
    // Widens byte by byte, which is right for ASCII paths.
    std::wstring wide(path.begin(), path.end());
    char* unixPath = translate(wide.c_str());
    if (unixPath == nullptr)
        return std::string();
    // Copied before the buffer goes back to the process heap, which is left to the caller of
    // Wine's function.
    std::string result = unixPath;
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return result;
}

// Only starts chmod and does not wait for it: true does not yet mean that the mode has changed, so
// the caller must wait for the effect. False means that it could not be started, for example
// because there is no Unix side.
bool StartUnixChmod(const std::string& mode, const std::string& path) {
    const std::string chmod = "Z:\\bin\\chmod";
    const std::string unixPath = UnixPathOf(path);
    if (unixPath.empty() || ::GetFileAttributesA(chmod.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    std::string line = "chmod " + mode + " \"" + unixPath + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(chmod.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

std::string RectText(const RECT& rect) {
    char text[96];
    std::snprintf(text, sizeof text, "(%ld,%ld)-(%ld,%ld)", static_cast<long>(rect.left),
                  static_cast<long>(rect.top), static_cast<long>(rect.right),
                  static_cast<long>(rect.bottom));
    return text;
}

std::string ColourText(COLORREF colour) {
    char text[48];
    std::snprintf(text, sizeof text, "RGB(%u,%u,%u)", GetRValue(colour), GetGValue(colour),
                  GetBValue(colour));
    return text;
}

} // namespace morvane_test

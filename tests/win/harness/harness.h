// Win32 support for the Windows-side tests of morvane.exe (GoogleTest, run under Wine).
//
// Under Wine the harness marks the windows of every program named morvane.exe as not
//   managed by an X window manager (HKCU\Software\Wine\AppDefaults\morvane.exe\X11 Driver,
//   Managed=N), once per test program: the test display has no window manager, and Wine would
//   otherwise wait 2 s for one each time a shown window is destroyed. Win32 geometry, focus and
//   painting are the same either way; Wine then draws the title bar itself.
//
// Paths and directories
//   LauncherPath()             Windows path of morvane.exe, from the environment variable
//                              MORVANE_EXE (a Unix path /a/b is turned into Z:\a\b).
//   ProgramPathFrom(var, name) the same for any program that CMake names in a variable; a
//                              failure and the bare name when the variable is unset.
//   ToWindowsPath(p)           /a/b -> Z:\a\b; a path with a drive letter is returned as is.
//   Quoted(p)                  "p" (double quotes around it, nothing escaped).
//   TempDir                    a fresh, empty directory under the Windows temp directory,
//                              removed with everything in it (read-only bits cleared first)
//                              when the object dies. Path(), File(name), Sub(name).
//   CopyLauncherTo(dir, name)  copies morvane.exe into dir, returns the copy's path.
//
// Processes
//   LaunchedProcess::Start(commandLine, directory, showState = kNoShowState, application = "")
//                              CreateProcessA with exactly that command line (nothing added or
//                              quoted) and directory as the current directory. The program is
//                              application when given, else found from the line by the Windows
//                              rules (give it for lines whose program name is malformed). A
//                              showState other than kNoShowState sets STARTF_USESHOWWINDOW.
//                              Fails the test (ADD_FAILURE) and returns an empty object when
//                              the start fails. Move-only; the destructor kills the child if
//                              it still runs (TerminateProcess of our own child only).
//   StartLauncher(arguments, directory, showState)
//                              Start("\"<morvane.exe>\" " + arguments, ...).
//   p.WaitForExit(ms)          exit code, or kStillRunning when it did not end in time.
//   p.WaitForIdle(ms)          WaitForInputIdle: true once the child's message loop waits.
//   p.Running(), p.Kill(), p.Pid(), p.ThreadId()
//   p.WaitForLauncherWindow(ms), p.WaitForMessageBox(ms)
//                              first top-level window of the process that is the launcher's
//                              frame (title "Morvane ...", not a #32770) or a message box
//                              (class #32770); nullptr after the timeout.
//   p.TopLevelWindows()        all top-level windows of the process, visible or not.
//   p.Describe()               running or its exit code, and its windows: for failure messages.
//
// The launcher: the one way for every test to start, drive and read a real morvane.exe
//   LauncherWindow w;          control IDs: launcher_controls.h (kOk ... kSleepTime).
//   w.Open(arguments, directory, showState)
//                              starts "<morvane.exe>" arguments in directory, waits for its frame
//                              and for its message loop to wait for input; false (with a
//                              failure) when no frame came. Open = Start (no wait) +
//                              WaitForFrame, for starting many at once.
//   w.StartLine(commandLine, directory, showState, application)
//                              starts exactly that command line (the program name as the test
//                              writes it); then WaitForFrame or WaitForBox.
//   w.StartCopy(program, arguments, directory)
//                              starts a copy of the launcher (CopyLauncherTo) instead.
//   w.Frame(), w.Control(id) (a failure when there is none), w.UltraRealChoice(),
//   w.TightChoice() (the two controls with kViewerChoice, told apart by their texts),
//   w.Text(id), w.Checked(choice), w.SetText(id, text) (WM_SETTEXT, checked),
//   w.Type(id, text) (characters posted as typed, then Settle), w.Click(id), w.ClickOk(),
//   w.ClickCancel(), w.SelectFamily(tight) (clicks, waits until it is selected), w.Close()
//   (WM_CLOSE), w.CloseAndExpectEnd() (close, exit status 0),
//   w.Settle() (FlushPosted through the sleep-time field),
//   w.WaitForBox(ms) (a shown message box of the launcher, or nullptr), w.WaitForExit(ms),
//   w.Running(), w.Pid(), w.Describe(), w.Process(). The destructor kills a launcher that
//   still runs.
//
// Every process the harness starts, and what those start in turn, is in one job object of the
// test program that ends them all when the test program ends, also when it is killed (by
// ctest's timeout, say): no launcher with its box outlives the test program that started it.
// JobProcessIds() lists the ids of the job's processes that still run.
//
// The viewer marker: marker_spot.h (MarkerSpot puts each kind of marker in place and checks
// what is there; ClickChoices). Cases that the native tests share: tests/cases/.
//
// Windows and controls (any process)
//   TopLevelWindowsOf(pid), ChildrenOf(parent), ChildrenWithId(parent, id), ChildWithId(...)
//   ClassNameOf, TextOf (WM_GETTEXT), StyleOf, ExStyleOf, WindowRectOf, ClientRectOf,
//   RectInParentClient(child), CheckOf (BM_GETCHECK), PasswordCharOf (EM_GETPASSWORDCHAR),
//   FocusOf(anyWindowOfTheThread) (GetGUIThreadInfo), IsShownMinimised (IsIconic)
//   Send(hwnd, msg, w, l)      SendMessageTimeout with a bounded wait (5 s); returns the result.
//   Answers(hwnd, ms)          the window's thread handles a WM_NULL within ms and is not taken
//                              for hung: false while it is busy, in a wait say.
//   ReadMessageBox(box)        caption, text of the Static child, owner, buttons, icon present.
//   PressOk(box)               clicks the box's OK button.
//   Click(button)              posts BM_CLICK (returns at once: a click may end the target).
//   PostClose(hwnd), PostSysCommand(hwnd, SC_...)
//   PostKeyDown(target, vk, alt), PostKeyPress(target, vk, alt) (key down and up),
//   PostChars(target, text)    keys and characters posted into the target's queue, as the
//                              target's message loop would receive them from the keyboard.
//   PostWideChars(target, text) UTF-16 units posted as WM_CHAR (PostMessageW), one message a
//                              unit, as a Unicode window's loop gets typed characters (one
//                              beyond the basic plane as its two surrogates, one after the other).
//   WideTextOf(window), WideTextLength(window)
//                              WM_GETTEXT, WM_GETTEXTLENGTH sent as Unicode messages: the
//                              UTF-16 text and its length in units, as a Unicode control holds it.
//   SendKeyInput(vk, alt)      real key events through SendInput (to the foreground window).
//   MouseClickAt(hwnd, x, y)   real mouse click through SendInput at client point (x, y).
//   MouseClickAtScreen(x, y)   the same at a screen point. A click at the place of the one
//                              before waits out the double-click time first.
//   WaitUntil(predicate, ms)   polls every 20 ms.
//   FlushPosted(edit)          returns once the target thread has handled every message posted
//                              to it before the call (a sent message would overtake them): it
//                              posts EM_SETLIMITTEXT to edit, any edit control of that thread,
//                              waits for it to take effect and puts the old limit back. Twice,
//                              so that characters made from posted key-downs are handled too.
//
// Pixels
//   Pixels CaptureClient(hwnd) the window's client area as painted on the screen (BitBlt from
//                              the screen DC); p.At(x, y) is a COLORREF in client coordinates.
//   CapturePixels(dc, rect)    a rectangle of any device context, e.g. the screen's or a
//                              memory DC drawn into.
//
// Files
//   FileExists, DirectoryExists, PathExists, ReadWholeFile, WriteWholeFile, LastWriteTime,
//   SetReadOnly (the read-only attribute; under Wine the Unix write permission).
//
//   UnixPathOf(path)           the Unix path under Wine (empty elsewhere).
//   StartUnixChmod(mode, path) starts Wine's host chmod on the file or directory (Wine starts a
//                              Unix program like any other; it gives no handle to wait on, so
//                              the caller watches for the effect); false when it cannot.
//
// The imports of a running program, replaced as a debugger could
//   ImportSlotOf(pid, exe, dll, function)
//                              the address in process pid of the import address table's slot
//                              for dll!function of its program, the Windows path exe (read from
//                              the file); 0 (with a failure) when it has no such import.
//   ReplaceImport(process, slot, replacement, &original)
//                              points the slot at replacement (an address in that process) and
//                              gives what it held; needs PROCESS_VM_OPERATION | PROCESS_VM_READ |
//                              PROCESS_VM_WRITE.
//
// Others: UnderWine(), RectText(rect), ColourText(colour) for messages.
#pragma once

#include "launcher_controls.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morvane_test {

constexpr DWORD kStillRunning = 0xFFFFFFFFu;
constexpr int kNoShowState = -1;
constexpr DWORD kDefaultTimeoutMs = 10000;

std::string LauncherPath();
std::string ProgramPathFrom(const char* variable, const char* fallbackName);
std::string ToWindowsPath(const std::string& path);
std::string Quoted(const std::string& path);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "\\" + name; }
    // Creates a subdirectory (removed with the rest) and returns its path.
    std::string Sub(const std::string& name) const;

private:
    std::string m_path;
};

// Copies morvane.exe into directory under the given name; returns the copy's path.
std::string CopyLauncherTo(const std::string& directory, const std::string& name = "morvane.exe");

class LaunchedProcess {
public:
    LaunchedProcess() = default;
    ~LaunchedProcess();
    LaunchedProcess(LaunchedProcess&& other) noexcept;
    LaunchedProcess& operator=(LaunchedProcess&& other) noexcept;
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;

    static LaunchedProcess Start(const std::string& commandLine, const std::string& directory,
                                 int showState = kNoShowState, const std::string& application = "");

    bool Started() const { return m_process != nullptr; }
    DWORD Pid() const { return m_pid; }
    DWORD ThreadId() const { return m_threadId; }
    HANDLE Handle() const { return m_process; }

    // The exit code, or kStillRunning when the process has not ended within timeoutMs.
    DWORD WaitForExit(DWORD timeoutMs = kDefaultTimeoutMs);
    bool Running() const;
    bool WaitForIdle(DWORD timeoutMs = kDefaultTimeoutMs) const;
    // Ends our child if it still runs and waits for it to be gone.
    void Kill();

    std::vector<HWND> TopLevelWindows() const;
    std::string Describe() const;
    HWND WaitForWindow(const std::function<bool(HWND)>& predicate,
                       DWORD timeoutMs = kDefaultTimeoutMs) const;
    HWND WaitForLauncherWindow(DWORD timeoutMs = kDefaultTimeoutMs) const;
    HWND WaitForMessageBox(DWORD timeoutMs = kDefaultTimeoutMs) const;

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
    DWORD m_threadId = 0;
};

std::vector<DWORD> JobProcessIds();

LaunchedProcess StartLauncher(const std::string& arguments, const std::string& directory,
                              int showState = kNoShowState);

class LauncherWindow {
public:
    LauncherWindow() = default;
    LauncherWindow(LauncherWindow&&) = default;
    LauncherWindow& operator=(LauncherWindow&&) = default;

    bool Open(const std::string& arguments, const std::string& directory,
              int showState = kNoShowState);
    void Start(const std::string& arguments, const std::string& directory,
               int showState = kNoShowState);
    void StartLine(const std::string& commandLine, const std::string& directory,
                   int showState = kNoShowState, const std::string& application = "");
    void StartCopy(const std::string& program, const std::string& arguments,
                   const std::string& directory);
    bool WaitForFrame(DWORD timeoutMs = kDefaultTimeoutMs);

    HWND Frame() const { return m_frame; }
    HWND Control(int id) const;
    HWND UltraRealChoice() const;
    HWND TightChoice() const;
    std::string Text(int id) const;
    static bool Checked(HWND choice);

    void SetText(int id, const std::string& text) const;
    void Type(int id, const std::string& text) const;
    void Click(int id) const;
    void ClickOk() const { Click(kOk); }
    void ClickCancel() const { Click(kCancel); }
    void SelectFamily(bool tightVnc) const;
    void Close() const;
    void CloseAndExpectEnd();
    void Settle() const;

    HWND WaitForBox(DWORD timeoutMs = kDefaultTimeoutMs) const;
    DWORD WaitForExit(DWORD timeoutMs = kDefaultTimeoutMs) {
        return m_process.WaitForExit(timeoutMs);
    }
    bool Running() const { return m_process.Running(); }
    DWORD Pid() const { return m_process.Pid(); }
    std::string Describe() const { return m_process.Describe(); }
    LaunchedProcess& Process() { return m_process; }
    const LaunchedProcess& Process() const { return m_process; }

private:
    HWND Choice(const char* text) const;

    LaunchedProcess m_process;
    std::string m_what; // the arguments or the line, for failure messages
    HWND m_frame = nullptr;
};

bool WaitUntil(const std::function<bool()>& predicate, DWORD timeoutMs = kDefaultTimeoutMs);
bool FlushPosted(HWND edit, DWORD timeoutMs = kDefaultTimeoutMs);

// Windows and controls.
std::vector<HWND> TopLevelWindowsOf(DWORD pid);
std::vector<HWND> ChildrenOf(HWND parent); // direct children, in Z order
std::vector<HWND> ChildrenWithId(HWND parent, int id);
HWND ChildWithId(HWND parent, int id); // the first one; nullptr when there is none
bool IsMessageBox(HWND window);
bool IsLauncherFrame(HWND window);
std::string ClassNameOf(HWND window);
std::string TextOf(HWND window);
std::wstring WideTextOf(HWND window);
LRESULT WideTextLength(HWND window);
DWORD StyleOf(HWND window);
DWORD ExStyleOf(HWND window);
RECT WindowRectOf(HWND window);
RECT ClientRectOf(HWND window);
RECT RectInParentClient(HWND child);
LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
bool Answers(HWND window, DWORD timeoutMs);
LRESULT CheckOf(HWND button);
LRESULT PasswordCharOf(HWND edit);
HWND FocusOf(HWND anyWindowOfThread);
bool IsShownMinimised(HWND window);

struct MessageBoxInfo {
    std::string caption;
    std::string text;
    HWND owner = nullptr;
    std::vector<std::string> buttons; // texts of the Button children
    bool hasIcon = false;             // a visible icon static that holds an icon
};
MessageBoxInfo ReadMessageBox(HWND box);
// Clicks the box's OK button; false when it has none.
bool PressOk(HWND box);

void Click(HWND button);
// Waits, when need be, until no other test program of the Wine prefix has pressed Ok in the
// current second, and claims it: the launcher's local port follows the second of the press, and
// under Wine its table of listeners names no owners, so two launches of one second would take
// each other's tunnels for their own. The harness's Ok click and its Return keys claim one.
void ClaimLaunchSecond();
// The system time as a FILETIME's count of 100 ns since 1601.
uint64_t NowFileTime();
void PostClose(HWND window);
void PostSysCommand(HWND window, WPARAM command);
void PostKeyDown(HWND target, UINT vk, bool alt = false);
void PostKeyPress(HWND target, UINT vk, bool alt = false);
void PostChars(HWND target, const std::string& text);
void PostWideChars(HWND target, const std::wstring& text);
void SendKeyInput(UINT vk, bool alt = false);
void MouseClickAt(HWND window, int x, int y);
void MouseClickAtScreen(int x, int y);

// Pixels of a window's client area as shown on the screen, or of a rectangle of a device context.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<COLORREF> colours; // row by row
    COLORREF At(int x, int y) const { return colours[static_cast<size_t>(y) * width + x]; }
    // Number of pixels of the colour inside rect (client coordinates, right/bottom exclusive).
    int Count(const RECT& rect, COLORREF colour) const;
    int Count(const RECT& rect, const std::function<bool(COLORREF)>& predicate) const;
};
Pixels CaptureClient(HWND window);
Pixels CapturePixels(HDC source, int left, int top, int width, int height);

// Files.
bool FileExists(const std::string& path);      // an existing file (not a directory)
bool DirectoryExists(const std::string& path); // an existing directory
bool PathExists(const std::string& path);      // anything of that name
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
FILETIME LastWriteTime(const std::string& path);
bool SetReadOnly(const std::string& path, bool readOnly);
std::string UnixPathOf(const std::string& path);
bool StartUnixChmod(const std::string& mode, const std::string& path);

uintptr_t ImportSlotOf(DWORD pid, const std::string& exe, const char* dll, const char* function);
bool ReplaceImport(HANDLE process, uintptr_t slot, uintptr_t replacement, uintptr_t* original);

// True when running under Wine.
bool UnderWine();

std::string RectText(const RECT& rect);
std::string ColourText(COLORREF colour);

} // namespace morvane_test

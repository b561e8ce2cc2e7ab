// The password travels only on the tunnel's command line: once the tunnel client is started,
// no copy of it stays in the launcher's memory, neither during the wait nor while a start
// error is shown. The launcher's memory is read from outside (VirtualQueryEx,
// ReadProcessMemory) and searched for a password drawn anew for each run.
//
// What counts: the launcher reads the password from its Unicode field as UTF-16, and holds it
// as UTF-8 (for the pipe) and in the ANSI code page (for a command line), so the search is
// for each of the three forms' bytes. A password of letters beyond ASCII makes the three
// forms differ: one of Western letters (all in code page 1252) for the clients that take it
// on their command line, and for the pipe client also one of any script (Cyrillic, Greek,
// CJK), which has no ANSI form. The password field still holds the password while the window
// is open; wherever it keeps it (as UTF-16, and whatever copies the system's edit control
// keeps) is found before Ok, and after Ok no form of the password may be found anywhere else.
// The user name, which the launcher need not wipe, is searched for alongside: it must turn up
// in new places, the Ok command's buffers, which shows that the search reaches them.
//
// The texts are typed as characters (WM_CHAR) and never set or read as text: WM_SETTEXT and
// WM_GETTEXT from another process leave copies in the launcher's message buffers.
//
// The tunnel comes up as a tunnel does: once the client has started, a listener on the local
// port of its -L word (the test's own, should the client not listen itself), so that the
// launcher goes on to the viewer after the sleep time.
//
// The tunnel client is a program, or a batch wrapper around it, for which the launcher writes
// a command line of its own for the command interpreter, or a program with the version
// resource of plink 0.78, which reads the password from the launcher's pipe at once: then no
// copy stays once the pipe is closed, while the rest of the sleep time passes.
// The pipe's own line (the password and a line end) is gone even before the pipe is closed:
// the wait that comes next reuses its stack and would cut a copy short, so it is looked for at
// a stop set in the launcher right after the write.
// Before windows.h, which the scene brings.
#include <winsock2.h>

#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <iterator>
#include <set>
#include <random>
#include <sstream>

using namespace morvane_test;

namespace {

const wchar_t kAsciiLetters[] = L"abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Each in code page 1252, and each two or three bytes in UTF-8.
const wchar_t kWesternLetters[] = L"\u00fc\u00df\u00e9\u00c4\u00f6\u00e7\u00f1\u20ac";
// None in code page 1252.
const wchar_t kAnyScriptLetters[] = L"\u0416\u044f\u03bb\u03c9\u5bc6\u7801\u0142\u0151";

// prefix, then letters drawn from the given ones up to length; every other one, from the
// second on, from more (when given), so that each form of the text differs from the others.
std::wstring RandomText(const wchar_t* prefix, size_t length, const wchar_t* more = nullptr) {
    std::random_device device;
    auto pickFrom = [&](const wchar_t* letters) {
        std::uniform_int_distribution<size_t> pick(0, std::wcslen(letters) - 1);
        return letters[pick(device)];
    };
    std::wstring text = prefix;
    while (text.size() < length)
        text += pickFrom(more != nullptr && text.size() % 2 == 1 ? more : kAsciiLetters);
    return text;
}

std::string Encoded(const std::wstring& text, UINT codePage) {
    BOOL substituted = FALSE;
    const int size =
        ::WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, codePage == CP_UTF8 ? nullptr : &substituted);
    std::string bytes(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], size,
                          nullptr, codePage == CP_UTF8 ? nullptr : &substituted);
    return substituted ? std::string() : bytes;
}

// The text's bytes as they lie in memory, two a unit, low byte first.
std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string Narrow(const std::wstring& ascii) {
    return std::string(ascii.begin(), ascii.end());
}

// A listener on 127.0.0.1:port, as the tunnel's: the test's own, or none when the port is
// taken already (by a client that listens itself).
class TunnelListener {
public:
    explicit TunnelListener(int port) {
        WSADATA data;
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (m_socket != INVALID_SOCKET &&
            (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
             ::listen(m_socket, 1) != 0)) {
            EXPECT_EQ(::WSAGetLastError(), WSAEADDRINUSE) << "no listener on port " << port;
            ::closesocket(m_socket);
            m_socket = INVALID_SOCKET;
        }
    }
    ~TunnelListener() {
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
        if (m_started)
            ::WSACleanup();
    }
    TunnelListener(const TunnelListener&) = delete;
    TunnelListener& operator=(const TunnelListener&) = delete;

private:
    bool m_started = false;
    SOCKET m_socket = INVALID_SOCKET;
};

// The local port of the client's -L word (PORT:HOST:PORT), or 0.
int LocalPortOf(const StartRecord& client) {
    const auto at = std::find(client.argv.begin(), client.argv.end(), std::string("-L"));
    return at == client.argv.end() || at + 1 == client.argv.end() ? 0
                                                                  : std::atoi((at + 1)->c_str());
}

struct MemoryFinds {
    bool readable = false; // the process could be opened and read
    size_t bytesRead = 0;
    std::vector<std::set<uintptr_t>> places; // per needle, in the order given
};

bool IsReadable(const MEMORY_BASIC_INFORMATION& region) {
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0)
        return false;
    const DWORD access = region.Protect & 0xFF;
    // Code and read-only data of the loaded images cannot hold a copy made at run time.
    if (region.Type == MEM_IMAGE)
        return access == PAGE_READWRITE || access == PAGE_WRITECOPY ||
               access == PAGE_EXECUTE_READWRITE || access == PAGE_EXECUTE_WRITECOPY;
    return access == PAGE_READONLY || access == PAGE_READWRITE || access == PAGE_WRITECOPY ||
           access == PAGE_EXECUTE_READ || access == PAGE_EXECUTE_READWRITE ||
           access == PAGE_EXECUTE_WRITECOPY;
}

void FindIn(const std::vector<char>& bytes, size_t size, const char* base,
            const std::vector<std::string>& needles, MemoryFinds* finds) {
    for (size_t i = 0; i < needles.size(); ++i) {
        const std::string& needle = needles[i];
        const auto stop = bytes.begin() + static_cast<ptrdiff_t>(size);
        for (auto at = bytes.begin();
             (at = std::search(at, stop, needle.begin(), needle.end())) != stop; ++at)
            finds->places[i].insert(reinterpret_cast<uintptr_t>(base + (at - bytes.begin())));
    }
}

// The addresses of each needle in the committed, readable memory of the process.
MemoryFinds FindInMemory(DWORD pid, const std::vector<std::string>& needles) {
    MemoryFinds result;
    result.places.resize(needles.size());
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr)
        return result;
    SYSTEM_INFO system = {};
    ::GetSystemInfo(&system);
    const auto* address = static_cast<const char*>(system.lpMinimumApplicationAddress);
    const auto* end = static_cast<const char*>(system.lpMaximumApplicationAddress);
    std::vector<char> bytes;
    while (address < end) {
        MEMORY_BASIC_INFORMATION region = {};
        if (::VirtualQueryEx(process, address, &region, sizeof region) != sizeof region)
            break;
        const auto* base = static_cast<const char*>(region.BaseAddress);
        if (IsReadable(region)) {
            bytes.resize(region.RegionSize);
            SIZE_T got = 0;
            if (::ReadProcessMemory(process, base, bytes.data(), region.RegionSize, &got)) {
                result.readable = true;
                result.bytesRead += got;
                FindIn(bytes, got, base, needles, &result);
            } else {
                // A page may have gone in between: the rest, page by page.
                for (SIZE_T offset = 0; offset < region.RegionSize; offset += system.dwPageSize) {
                    if (::ReadProcessMemory(process, base + offset, bytes.data(), system.dwPageSize,
                                            &got)) {
                        result.bytesRead += got;
                        FindIn(bytes, got, base + offset, needles, &result);
                    }
                }
            }
        }
        address = base + region.RegionSize;
    }
    ::CloseHandle(process);
    return result;
}

// The places in now that are not in before.
std::set<uintptr_t> NewPlaces(const std::set<uintptr_t>& before, const std::set<uintptr_t>& now) {
    std::set<uintptr_t> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::inserter(added, added.end()));
    return added;
}

std::string PlacesText(const std::set<uintptr_t>& places) {
    std::ostringstream text;
    for (uintptr_t place : places)
        text << " 0x" << std::hex << place;
    return text.str();
}

// How long a window has to answer before it counts as inside the wait.
constexpr DWORD kProbeMs = 300;

LRESULT TextLength(HWND edit) {
    return Send(edit, WM_GETTEXTLENGTH);
}

struct ClientCase {
    const char* name;
    bool batchWrapper;      // plink.bat, which starts the client stand-in, rather than plink.exe
    DWORD sleepMs;          // the launcher's sleep time: the wait
    bool pipeClient;        // plink.exe is the stand-in of plink 0.78, which reads the pipe
    const wchar_t* letters; // the password's letters beyond ASCII, or null
};

// The wait is long enough for the client's start; the command interpreter takes a while to
// start under Wine. The launcher is held in the wait while its memory is searched.
const ClientCase kClients[] = {
    {"Program", false, 5000, false, nullptr},
    {"BatchWrapper", true, 8000, false, nullptr},
    {"PipeClient", false, 5000, true, nullptr},
    {"ProgramWesternLetters", false, 5000, false, kWesternLetters},
    {"BatchWrapperWesternLetters", true, 8000, false, kWesternLetters},
    {"PipeClientWesternLetters", false, 5000, true, kWesternLetters},
    {"PipeClientAnyScript", false, 5000, true, kAnyScriptLetters},
};

MORVANE_PRINTS_NAME(ClientCase)

class PasswordInMemory : public ::testing::TestWithParam<ClientCase> {};

TEST_P(PasswordInMemory, NoCopyStaysAfterTheTunnelStart) {
    const ClientCase& c = GetParam();
    // Short enough for the fields, which take no more than they can show.
    const std::string userName = Narrow(RandomText(L"u", 12));
    const std::wstring password = RandomText(L"P", 16, c.letters);
    // The user name, then each form of the password that the launcher may hold: UTF-16, UTF-8
    // and ANSI (which a password of any script lacks); a form equal to one before it is left
    // out. A command line that holds the password is handed to CreateProcessA, which turns it
    // into UTF-16 in buffers of the system's own that it frees unwiped (the same text that the
    // started client's command line shows anyway): for those clients the UTF-16 form searched
    // for is the password as a text of its own, up to its terminator, as the field's read
    // leaves it, not a piece of a command line.
    std::vector<std::string> needles = {userName};
    std::vector<std::string> forms;
    const std::string utf8 = Encoded(password, CP_UTF8);
    const std::wstring wide = c.pipeClient ? password : password + L'\0';
    for (const auto& [form, bytes] :
         {std::make_pair("UTF-16", Utf16Bytes(wide)), std::make_pair("UTF-8", utf8),
          std::make_pair("ANSI", Encoded(password, CP_ACP))}) {
        if (bytes.empty() || std::find(needles.begin(), needles.end(), bytes) != needles.end())
            continue;
        needles.push_back(bytes);
        forms.push_back(form);
    }
    // ASCII: its UTF-8 is its ANSI; any script: no ANSI form.
    ASSERT_EQ(needles.size(), c.letters == kWesternLetters ? 4u : 3u)
        << "the password's forms are not what the case is for";

    LaunchScene scene;
    if (c.batchWrapper) {
        const std::string client = scene.Dir("client");
        scene.PlaceStandin(client, "plink.exe");
        scene.PlaceFile(scene.WorkDir(), "plink.bat", "@\"" + client + "\\plink.exe\" %*\r\n");
    } else if (c.pipeClient) {
        scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
    } else {
        scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    }
    // No viewer anywhere: after the wait the launcher shows "Error starting VNC" and stays.
    ASSERT_TRUE(scene.Start("127.0.0.1 " + std::to_string(c.sleepMs)));
    HWND userNameEdit = scene.Control(kUserName);
    HWND passwordEdit = scene.Control(kPassword);
    scene.Type(kUserName, userName);
    PostWideChars(passwordEdit, password);
    scene.Settle();
    ASSERT_EQ(TextLength(userNameEdit), static_cast<LRESULT>(userName.size()));
    ASSERT_EQ(WideTextLength(passwordEdit), static_cast<LRESULT>(password.size()));

    const MemoryFinds before = FindInMemory(scene.Launcher().Pid(), needles);
    ASSERT_TRUE(before.readable) << "the launcher's memory cannot be read";

    ClaimLaunchSecond(); // before the press's time is taken
    const uint64_t ok = NowFileTime();
    scene.ClickOk();
    // The pipe client writes its record once it has read the pipe to its end: closed.
    ASSERT_TRUE(scene.WaitForRecords(1)) << "the tunnel client was not started";
    if (c.pipeClient) {
        ASSERT_EQ(scene.Records()[0].Field("pipedata"), utf8 + "\n")
            << "the client did not get the password through the pipe";
    }
    const TunnelListener tunnel(LocalPortOf(scene.Records()[0]));
    // The window answers during the wait; it shows the wait by Ok taking no input.
    ASSERT_FALSE(::IsWindowEnabled(scene.Control(kOk))) << "Ok takes input: the wait is not on";
    // The launcher's thread held where it is for as long as the search takes: inside the wait
    // if held before the sleep time after Ok has passed, which the wait cannot end before.
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, scene.Launcher().ThreadId());
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(::SuspendThread(thread), static_cast<DWORD>(-1));
    const uint64_t held = NowFileTime();
    const MemoryFinds waiting = FindInMemory(scene.Launcher().Pid(), needles);
    ::ResumeThread(thread);
    ::CloseHandle(thread);
    ASSERT_LT(MillisecondsBetween(ok, held), c.sleepMs)
        << "the launcher was held only after its wait could have ended";
    EXPECT_FALSE(NewPlaces(before.places[0], waiting.places[0]).empty())
        << "the user name is not in the Ok command's buffers: the search does not reach them ("
        << waiting.bytesRead << " bytes read)";
    for (size_t i = 1; i < needles.size(); ++i) {
        EXPECT_EQ(PlacesText(NewPlaces(before.places[i], waiting.places[i])), "")
            << "copies of the password (" << forms[i - 1]
            << ") during the wait; before Ok it was at" << PlacesText(before.places[i]);
    }

    // After the wait and the viewer's search, on a loaded Wine.
    HWND box = scene.Launcher().WaitForMessageBox(60000);
    ASSERT_NE(box, nullptr) << scene.Launcher().Describe();
    // Right after a long wait the thread counts as hung until it has handled messages again.
    EXPECT_TRUE(WaitUntil([&] { return Answers(box, kProbeMs); }));
    ExpectStartError(scene, box, "Error starting VNC: File or path is not found");
    const MemoryFinds boxShown = FindInMemory(scene.Launcher().Pid(), needles);
    EXPECT_FALSE(NewPlaces(before.places[0], boxShown.places[0]).empty())
        << "the user name is not in the Ok command's buffers: the search does not reach them";
    for (size_t i = 1; i < needles.size(); ++i) {
        EXPECT_EQ(PlacesText(NewPlaces(before.places[i], boxShown.places[i])), "")
            << "copies of the password (" << forms[i - 1]
            << ") while the error is shown; before Ok it was at" << PlacesText(before.places[i]);
    }
    // The field itself still holds it, for another try.
    EXPECT_EQ(WideTextLength(passwordEdit), static_cast<LRESULT>(password.size()));
    EXPECT_TRUE(PressOk(box));
}

INSTANTIATE_TEST_SUITE_P(Clients, PasswordInMemory, ::testing::ValuesIn(kClients),
                         morvane_cases::ByName());

// A stop in the running launcher, set from outside as a debugger could: its imports of
// WriteFile and CloseHandle are pointed at a few bytes of code of ours. WriteFile notes that it
// was called and goes on; the first CloseHandle after it spins until released, then goes on.
// The pipe's serving writes the line, wipes it and closes the pipe: the stop holds it right
// after the wipe, its own frame still on the stack and nothing called since.
class StopAtCloseAfterWrite {
public:
    explicit StopAtCloseAfterWrite(DWORD pid)
        : m_process(::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                                      PROCESS_QUERY_INFORMATION,
                                  FALSE, pid)) {
        EXPECT_NE(m_process, nullptr) << "cannot open the launcher";
        const uintptr_t writeSlot = ImportSlotOf(pid, LauncherPath(), "KERNEL32.dll", "WriteFile");
        const uintptr_t closeSlot =
            ImportSlotOf(pid, LauncherPath(), "KERNEL32.dll", "CloseHandle");
        if (m_process == nullptr || writeSlot == 0 || closeSlot == 0)
            return;
        m_block = static_cast<char*>(::VirtualAllocEx(
            m_process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        EXPECT_NE(m_block, nullptr);
        if (m_block == nullptr)
            return;
        const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_block));
        std::vector<unsigned char> code(kCode, 0);
        auto put = [&](std::initializer_list<unsigned char> bytes, size_t* at) {
            for (unsigned char byte : bytes)
                code[(*at)++] = byte;
        };
        auto address = [&](size_t offset, size_t* at) {
            const uint32_t value = base + static_cast<uint32_t>(offset);
            std::memcpy(&code[*at], &value, sizeof value);
            *at += sizeof value;
        };
        size_t at = kWriteStub;
        put({0xC6, 0x05}, &at); // mov byte [written], 1
        address(kWritten, &at);
        put({0x01}, &at);
        put({0xFF, 0x25}, &at); // jmp [WriteFile]
        address(kWriteFile, &at);
        at = kCloseStub;
        put({0x80, 0x3D}, &at); // cmp byte [written], 0
        address(kWritten, &at);
        put({0x00, 0x74, 0x19}, &at); // je go
        put({0xC6, 0x05}, &at);       // mov byte [written], 0
        address(kWritten, &at);
        put({0x00, 0xC6, 0x05}, &at); // mov byte [arrived], 1
        address(kArrived, &at);
        put({0x01, 0xF3, 0x90, 0x80, 0x3D}, &at); // spin: pause; cmp byte [released], 0
        address(kReleased, &at);
        put({0x00, 0x74, 0xF5}, &at); // je spin
        put({0xFF, 0x25}, &at);       // go: jmp [CloseHandle]
        address(kCloseHandle, &at);
        // The stubs jump on through their own copies of the slots, written before the slots
        // are pointed at them.
        SIZE_T done = 0;
        uint32_t writeFile = 0;
        uint32_t closeHandle = 0;
        m_set = ::ReadProcessMemory(m_process, reinterpret_cast<void*>(writeSlot), &writeFile,
                                    sizeof writeFile, &done) &&
                ::ReadProcessMemory(m_process, reinterpret_cast<void*>(closeSlot), &closeHandle,
                                    sizeof closeHandle, &done);
        std::memcpy(&code[kWriteFile], &writeFile, sizeof writeFile);
        std::memcpy(&code[kCloseHandle], &closeHandle, sizeof closeHandle);
        m_set = m_set &&
                ::WriteProcessMemory(m_process, m_block, code.data(), code.size(), &done) &&
                ReplaceImport(m_process, writeSlot, base + kWriteStub, nullptr) &&
                ReplaceImport(m_process, closeSlot, base + kCloseStub, nullptr);
        EXPECT_TRUE(m_set) << "cannot set the stop: " << ::GetLastError();
    }
    ~StopAtCloseAfterWrite() {
        Release();
        if (m_process != nullptr)
            ::CloseHandle(m_process);
    }
    StopAtCloseAfterWrite(const StopAtCloseAfterWrite&) = delete;
    StopAtCloseAfterWrite& operator=(const StopAtCloseAfterWrite&) = delete;

    bool Set() const { return m_set; }
    // True once the launcher spins in the stop.
    bool Arrived() const {
        char arrived = 0;
        SIZE_T done = 0;
        return m_set && ::ReadProcessMemory(m_process, m_block + kArrived, &arrived, 1, &done) &&
               arrived != 0;
    }
    void Release() {
        const char released = 1;
        SIZE_T done = 0;
        if (m_set)
            ::WriteProcessMemory(m_process, m_block + kReleased, &released, 1, &done);
    }

private:
    // The block: flags, the functions' own addresses, then the two stubs.
    static constexpr size_t kWritten = 0;
    static constexpr size_t kArrived = 1;
    static constexpr size_t kReleased = 2;
    static constexpr size_t kWriteFile = 4;
    static constexpr size_t kCloseHandle = 8;
    static constexpr size_t kWriteStub = 16;
    static constexpr size_t kCloseStub = 32;
    static constexpr size_t kCode = 80;

    HANDLE m_process;
    char* m_block = nullptr;
    bool m_set = false;
};

// The pipe's own line, the password in UTF-8 and a line end, is gone once it is written:
// looked for right after the write, while the pipe's serving still runs.
TEST(PipeLine, IsWipedRightAfterItIsWritten) {
    const std::string userName = Narrow(RandomText(L"u", 12));
    const std::wstring password = RandomText(L"P", 16, kAnyScriptLetters);
    const std::string line = Encoded(password, CP_UTF8) + "\n";
    const std::vector<std::string> needles = {userName, line};

    LaunchScene scene;
    scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    scene.Type(kUserName, userName);
    PostWideChars(scene.Control(kPassword), password);
    scene.Settle();
    ASSERT_EQ(WideTextLength(scene.Control(kPassword)), static_cast<LRESULT>(password.size()));
    const MemoryFinds before = FindInMemory(scene.Launcher().Pid(), needles);
    ASSERT_TRUE(before.readable) << "the launcher's memory cannot be read";

    StopAtCloseAfterWrite stop(scene.Launcher().Pid());
    ASSERT_TRUE(stop.Set());
    scene.ClickOk();
    ASSERT_TRUE(WaitUntil([&] { return stop.Arrived(); }, 20000))
        << "the launcher never closed anything after a write: " << scene.Launcher().Describe();
    const MemoryFinds stopped = FindInMemory(scene.Launcher().Pid(), needles);
    stop.Release();
    EXPECT_FALSE(NewPlaces(before.places[0], stopped.places[0]).empty())
        << "the user name is not in the Ok command's buffers: the search does not reach them ("
        << stopped.bytesRead << " bytes read)";
    EXPECT_EQ(PlacesText(NewPlaces(before.places[1], stopped.places[1])), "")
        << "the pipe's line is still there after the write";

    // It was the pipe's write: the client read the line, and the launch goes on.
    ASSERT_TRUE(scene.WaitForRecords(1)) << "the tunnel client wrote no record";
    EXPECT_EQ(scene.Records()[0].Field("pipedata"), line);
}

} // namespace

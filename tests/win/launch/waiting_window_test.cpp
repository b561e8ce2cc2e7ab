// The launcher's window while Ok waits for the tunnel: the sleep time, the handover of the
// password to a piped client, and the look for the tunnel's listener all run on the window's
// thread, which handles its messages meanwhile. So the window answers, paints itself again, and
// its caption counts the seconds since Ok, while the fields, the viewer choices and Ok take no
// input and Cancel does. A second Ok or Return starts nothing. Cancel or Escape stops the launch:
// its tunnel (a wrapper's interpreter with its client as well) is ended and the window is back
// as before Ok, for another try; the close box, Close on the system menu and Alt+F4 end the
// tunnel and then the launcher. Neither records the viewer family. A launch that fails after the
// tunnel started ends the tunnel before it says so, and a tunnel that ends cuts the sleep short.
//
// The tunnel clients are the stand-ins (standins/recorder.cpp): they listen on the port of their
// -L word after a delay, never, or end instead (standins/tunnel_listen.h). In a network of its
// own, so that no other program listens on a tunnel's port. The window's repainting is told by
// its update regions (a window that handles WM_PAINT validates them), not by its pixels on the
// screen: launchers of tests that run beside this one show their windows at the same place of
// the same display. A click posted to a button (BM_CLICK) reaches it under Wine even while it
// is disabled, so Ok during the wait is tried both ways the launcher has against it: the
// disabled button and its own refusal of a second launch.
#include "launch_scene.h"
#include "marker_spot.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace morvane_test;

namespace {

const char kTitle[] = "Morvane 127.0.0.1 5901";
// The caption of the fixed-size window has room for the wait, not for the target beside it.
const std::string kWaitingTitle = "Morvane - waiting for the tunnel, ";
const char kNoViewer[] = "Error starting VNC: File or path is not found";
const char kEndedEarly[] = "Error starting Plink: The tunnel ended before it was up";

// How soon a window that handles its messages answers one sent to it: the point of the wait on
// the window's thread. A second try is allowed at each moment, for a machine that is busy.
constexpr DWORD kAnswerMs = 100;
// How long the window may take to paint itself again: far less than any wait here lasts.
constexpr DWORD kRepaintMs = 6000;
// How soon after the tunnel's start the caption says that the launch waits, on a loaded Wine.
constexpr DWORD kCaptionMs = 5000;
// How far the caption's seconds may be behind the clock: it changes once its second has come,
// and on an X server shared with whole test runs its update may take seconds.
constexpr uint64_t kCaptionBehindS = 4;
// How long the stop of a launch may take until the window is back, or the launcher has ended
// (the launcher waits up to 2 s for its tunnel's end), on a loaded Wine.
constexpr DWORD kStopMs = 5000;
// How long a wrapped client, ended with its interpreter, may take to be gone after it.
constexpr DWORD kGoneMs = 3000;

// The caption's seconds while the launch waits, or -1 for any other caption. Read as a
// window manager reads it (GetWindowText of another program's window sends no message), so that
// reading it does not depend on the launcher's answer.
int WaitingSeconds(const std::string& caption) {
    if (caption.rfind(kWaitingTitle, 0) != 0 || caption.size() < kWaitingTitle.size() + 3 ||
        caption.compare(caption.size() - 2, 2, " s") != 0)
        return -1;
    const std::string digits =
        caption.substr(kWaitingTitle.size(), caption.size() - 2 - kWaitingTitle.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(digits.c_str());
}

// The launcher's focus, or nullopt while its window is not the active one: a window of a test
// that runs beside this one, on the same display, may take the activation, and the launcher's
// thread then has no focus at all.
std::optional<HWND> FocusIfActive(HWND frame) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(frame, nullptr), &info) ||
        info.hwndActive != frame)
        return std::nullopt;
    return info.hwndFocus;
}

std::string CaptionOf(HWND frame) {
    char text[256] = {};
    ::GetWindowTextA(frame, text, sizeof text);
    return text;
}

uint64_t MsSince(uint64_t fileTime) {
    return MillisecondsBetween(fileTime, NowFileTime());
}

// The window's controls by name, in the window's order, found while the window answers: read
// later without a message to the window.
using Controls = std::vector<std::pair<const char*, HWND>>;

Controls ControlsOf(const LaunchScene& scene) {
    return {
        {"user-name", scene.Control(kUserName)},   {"password", scene.Control(kPassword)},
        {"sleep-time", scene.Control(kSleepTime)}, {"ultravnc-realvnc", scene.UltraRealChoice()},
        {"tightvnc", scene.TightChoice()},         {"ok", scene.Control(kOk)},
        {"cancel", scene.Control(kCancel)}};
}

// Which of the controls take input: "name+" for one that does, "name-" for one that does not.
std::string InputControls(const Controls& controls) {
    std::string text;
    for (const auto& [name, control] : controls)
        text +=
            std::string(text.empty() ? "" : " ") + name + (::IsWindowEnabled(control) ? "+" : "-");
    return text;
}

const char kInputWhileWaiting[] =
    "user-name- password- sleep-time- ultravnc-realvnc- tightvnc- ok- cancel+";
const char kInputAsBeforeOk[] =
    "user-name+ password+ sleep-time+ ultravnc-realvnc+ tightvnc+ ok+ cancel+";

// Invalidates the frame and every control of it, as a window that covered them and went away
// does, and waits until each has painted itself again (BeginPaint in its WM_PAINT empties its
// update region). The windows that did not, empty when all did.
std::string NotRepainted(HWND frame) {
    std::vector<HWND> windows = ChildrenOf(frame);
    windows.insert(windows.begin(), frame);
    if (!::RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN))
        return "(the window cannot be invalidated)";
    auto unpainted = [&] {
        std::string list;
        for (HWND window : windows) {
            RECT rect = {};
            if (::GetUpdateRect(window, &rect, FALSE))
                list += " [" + ClassNameOf(window) + " " + std::to_string(::GetDlgCtrlID(window)) +
                        " " + RectText(rect) + "]";
        }
        return list;
    };
    WaitUntil([&] { return unpainted().empty(); }, kRepaintMs);
    return unpainted();
}

std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + " " + record.cmdline + "]";
    return list;
}

// The starts of the program whose file name ends in name.
std::vector<StartRecord> StartsOf(const std::vector<StartRecord>& records,
                                  const std::string& name) {
    std::vector<StartRecord> found;
    for (const StartRecord& record : records) {
        const std::string& module = record.module;
        if (module.size() >= name.size() &&
            ::lstrcmpiA(module.c_str() + module.size() - name.size(), name.c_str()) == 0)
            found.push_back(record);
    }
    return found;
}

// --- The tunnel clients.

enum class Client {
    Plain,   // the stand-in as plink.exe in the launcher's directory
    Wrapper, // plink.bat there, which runs the stand-in of a folder of its own
    Piped,   // the stand-in of plink 0.78, which takes the password through a pipe
    // The same, but it never opens the pipe: the launcher serves the pipe until the sleep time
    // is over, or 10 s after Ok.
    PipedUnread,
};

// Places the client of the kind and returns the end of its program's path, by which its starts
// are found.
std::string PlaceClient(LaunchScene& scene, Client client) {
    switch (client) {
    case Client::Wrapper: {
        const std::string folder = scene.Dir("PuTTY dir");
        scene.PlaceStandin(folder, "plink.exe");
        scene.PlaceFile(scene.WorkDir(), "plink.bat", "@\"" + folder + "\\plink.exe\" %*\r\n");
        return "\\PuTTY dir\\plink.exe";
    }
    case Client::Piped:
    case Client::PipedUnread:
        scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
        return "\\work\\plink.exe";
    case Client::Plain:
        break;
    }
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    return "\\work\\plink.exe";
}

// The processes of a running tunnel, held by handles opened while they run, so that their ends
// are told by the handle, not by an id that the system may give to another process: the client,
// and for a wrapper the command interpreter that runs it (the client's parent).
class TunnelProcesses {
public:
    TunnelProcesses(const StartRecord& client, bool wrapped, DWORD launcherPid) {
        if (wrapped) {
            EXPECT_NE(client.ppid, launcherPid) << "the wrapper's client was started directly";
            Hold("interpreter", client.ppid);
        }
        Hold("client", client.pid);
    }
    ~TunnelProcesses() {
        for (const auto& [name, process] : m_processes)
            ::CloseHandle(process);
    }
    TunnelProcesses(const TunnelProcesses&) = delete;
    TunnelProcesses& operator=(const TunnelProcesses&) = delete;

    // The ones still running after up to waitMs; empty when all have ended.
    std::string RunningAfter(DWORD waitMs) const {
        const ULONGLONG deadline = ::GetTickCount64() + waitMs;
        std::string running;
        for (const auto& [name, process] : m_processes) {
            const ULONGLONG now = ::GetTickCount64();
            const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
            if (::WaitForSingleObject(process, left) != WAIT_OBJECT_0)
                running += " " + name;
        }
        return running;
    }

private:
    void Hold(const std::string& name, DWORD pid) {
        HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        ASSERT_NE(process, nullptr) << "the tunnel's " << name << " (" << pid << ") is gone";
        ASSERT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the tunnel's " << name << " has ended already";
        m_processes.emplace_back(name + " " + std::to_string(pid), process);
    }

    std::vector<std::pair<std::string, HANDLE>> m_processes;
};

// The launcher on 127.0.0.1 with the sleep time, "alice" and "secret" typed in; its tunnel
// client of the kind, which listens after listenMs ("never" for not at all) of its own life.
// The variables stay set for the launcher and what it starts.
class WaitStage {
public:
    WaitStage(Client client, const char* listenMs)
        : m_listen("MORVANE_STANDIN_LISTEN_MS", std::string(listenMs)),
          m_pipe("MORVANE_STANDIN_PIPE", client == Client::PipedUnread
                                             ? std::optional<std::string>("never")
                                             : std::nullopt),
          m_client(client) {
        m_clientName = PlaceClient(m_scene, client);
    }

    LaunchScene& Scene() { return m_scene; }
    const std::string& ClientName() const { return m_clientName; }
    bool Wrapped() const { return m_client == Client::Wrapper; }

    bool Open(const std::string& sleepMs) {
        if (!m_scene.Start("127.0.0.1 " + sleepMs))
            return false;
        m_scene.SetText(kUserName, "alice");
        m_scene.SetText(kPassword, "secret");
        m_controls = ControlsOf(m_scene);
        return true;
    }
    const Controls& WindowControls() const { return m_controls; }

    // Ok by a click (or Return in the password field); the time just before the press.
    uint64_t PressOk(bool byReturn = false) {
        ClaimLaunchSecond(); // before the press's time is taken
        const uint64_t at = NowFileTime();
        if (byReturn)
            PostKeyPress(m_scene.Control(kPassword), VK_RETURN);
        else
            m_scene.ClickOk();
        return at;
    }

    // Waits for the client's start; its record, or null (with a failure) when it did not come.
    const StartRecord* WaitForTheClient() {
        EXPECT_TRUE(WaitUntil([&] { return !StartsOf(m_scene.Records(), m_clientName).empty(); }))
            << "the tunnel client did not start:" << Modules(m_scene.Records());
        const std::vector<StartRecord> starts = StartsOf(m_scene.Records(), m_clientName);
        if (starts.empty())
            return nullptr;
        m_started = starts.front();
        return &m_started;
    }

    // Waits for the client's start and for the launch's wait to show in the caption; the
    // client's record, or null (with a failure) when either did not come.
    const StartRecord* WaitForTheWait() {
        if (WaitForTheClient() == nullptr)
            return nullptr;
        EXPECT_TRUE(
            WaitUntil([&] { return WaitingSeconds(CaptionOf(m_scene.Frame())) >= 0; }, kCaptionMs))
            << "the caption does not say that the launch waits: [" << CaptionOf(m_scene.Frame())
            << "]";
        return WaitingSeconds(CaptionOf(m_scene.Frame())) >= 0 ? &m_started : nullptr;
    }

private:
    ScopedVariable m_listen;
    ScopedVariable m_pipe;
    Client m_client;
    LaunchScene m_scene;
    std::string m_clientName;
    StartRecord m_started;
    Controls m_controls;
};

// The window as it was before Ok: every control takes input, the caption is the plain one.
void ExpectAsBeforeOk(WaitStage& stage) {
    const LaunchScene& scene = stage.Scene();
    EXPECT_EQ(CaptionOf(scene.Frame()), kTitle);
    EXPECT_EQ(InputControls(stage.WindowControls()), kInputAsBeforeOk);
    EXPECT_EQ(TextOf(scene.Control(kUserName)), "alice");
    EXPECT_EQ(TextOf(scene.Control(kPassword)), "secret");
}

// --- While the launch waits, the window answers, paints, and counts the seconds since Ok.

struct WaitCase {
    const char* name;
    Client client;
    const char* listenMs;
    const char* sleepMs;
    uint64_t waitMs; // how long the launch waits: the sleep, or until the tunnel listens
};

MORVANE_PRINTS_NAME(WaitCase)

const WaitCase kWaitCases[] = {
    // The sleep time, the tunnel up long before its end.
    {"ASleepOfTwentySeconds", Client::Plain, "1000", "20000", 20000},
    // The look for the tunnel's listener, after a short sleep.
    {"ATunnelThatListensAfterTwentySeconds", Client::Plain, "20000", "1000", 20000},
    // The handover of the password to a client that does not come for it, served to the end of
    // the sleep time.
    {"AHandoverOfTwelveSeconds", Client::PipedUnread, "1000", "12000", 12000},
};

class WaitingWindow : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitingWindow, AnswersRepaintsAndCountsTheSecondsWithOnlyCancelTakingInput) {
    const WaitCase& c = GetParam();
    WaitStage stage(c.client, c.listenMs);
    LaunchScene& scene = stage.Scene();
    ASSERT_TRUE(stage.Open(c.sleepMs));
    const uint64_t ok = stage.PressOk();
    ASSERT_NE(stage.WaitForTheClient(), nullptr);

    // Moments spread over the wait, the last one well before its end.
    int lastSeconds = -1;
    for (uint64_t at = 1500; at + 1500 <= c.waitMs; at += 2500) {
        WaitUntil([&] { return MsSince(ok) >= at; }, 30000);
        SCOPED_TRACE("at " + std::to_string(MsSince(ok)) + " ms after Ok");
        EXPECT_TRUE(Answers(scene.Frame(), kAnswerMs) || Answers(scene.Frame(), kAnswerMs))
            << "the window does not answer within " << kAnswerMs << " ms";
        EXPECT_EQ(NotRepainted(scene.Frame()), "");
        EXPECT_EQ(InputControls(stage.WindowControls()), kInputWhileWaiting);
        if (const std::optional<HWND> focus = FocusIfActive(scene.Frame())) {
            EXPECT_EQ(*focus, scene.Control(kCancel)) << "the focus is elsewhere";
        }
        EXPECT_TRUE(::IsWindowEnabled(scene.Frame()));
        const uint64_t before = MsSince(ok);
        const std::string caption = CaptionOf(scene.Frame());
        const uint64_t after = MsSince(ok);
        const int seconds = WaitingSeconds(caption);
        ASSERT_GE(seconds, 0) << "the caption does not say that the launch waits: [" << caption
                              << "]";
        // Whole seconds since Ok, at most this far behind (the caption changes when its second
        // has come, and Ok is taken a little after its press).
        EXPECT_LE(static_cast<uint64_t>(seconds), after / 1000) << caption;
        EXPECT_GE(static_cast<uint64_t>(seconds) + kCaptionBehindS, before / 1000) << caption;
        EXPECT_GT(seconds, lastSeconds) << "the seconds do not count up: " << caption;
        lastSeconds = seconds;
    }
    ASSERT_LT(MsSince(ok), c.waitMs) << "the moments did not all fall inside the wait";

    // No viewer anywhere: the launch ends in the message once the wait is over, with the window
    // as it was before Ok.
    HWND box = scene.WaitForBox(c.waitMs + 30000);
    const uint64_t shown = MsSince(ok);
    ExpectStartError(scene, box, kNoViewer);
    EXPECT_GE(shown, c.waitMs) << "the wait ended early";
    ExpectAsBeforeOk(stage);
    ASSERT_TRUE(PressOk(box));
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    EXPECT_TRUE(scene.Launcher().Running());
    EXPECT_TRUE(WaitUntil([&] { return ::IsWindowEnabled(scene.Frame()) != FALSE; }));
    ExpectAsBeforeOk(stage);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitingWindow, ::testing::ValuesIn(kWaitCases),
                         morvane_cases::ByName());

// --- Ok again, or Return, during the wait or while its message shows, starts nothing.

enum class Press {
    OkClick,          // a click on Ok
    ReturnInPassword, // Return in the password field, which launched
    ReturnOnCancel,   // Return on Cancel, which has the focus during the wait
};

enum class When { DuringTheWait, WhileTheMessageShows };

struct AgainCase {
    const char* name;
    bool startedByReturn; // the launch came from Return in the password field, not a click
    Press press;
    When when;
};

MORVANE_PRINTS_NAME(AgainCase)

// (Return while the message shows goes to the message box's own loop, which passes it to the
// field without the launcher's keyboard handling: nothing there could launch.)
const AgainCase kAgainCases[] = {
    {"OkClickedDuringTheWait", false, Press::OkClick, When::DuringTheWait},
    {"ReturnInThePasswordFieldDuringTheWait", true, Press::ReturnInPassword, When::DuringTheWait},
    {"ReturnOnCancelDuringTheWait", true, Press::ReturnOnCancel, When::DuringTheWait},
    {"OkClickedWhileTheMessageShows", true, Press::OkClick, When::WhileTheMessageShows},
};

// The sleep time of these launches: room for the press inside it.
constexpr uint64_t kAgainSleepMs = 3000;

class OkAgain : public ::testing::TestWithParam<AgainCase> {};

TEST_P(OkAgain, StartsNothing) {
    const AgainCase& c = GetParam();
    // The tunnel listens at once; after the sleep the viewer is not found.
    WaitStage stage(Client::Plain, "0");
    LaunchScene& scene = stage.Scene();
    ASSERT_TRUE(stage.Open(std::to_string(kAgainSleepMs)));
    stage.PressOk(c.startedByReturn);
    ASSERT_NE(stage.WaitForTheWait(), nullptr);
    uint64_t pressed = 0;
    auto press = [&] {
        pressed = NowFileTime();
        switch (c.press) {
        case Press::OkClick:
            scene.ClickOk();
            break;
        case Press::ReturnInPassword:
            PostKeyPress(scene.Control(kPassword), VK_RETURN);
            break;
        case Press::ReturnOnCancel:
            PostKeyPress(scene.Control(kCancel), VK_RETURN);
            break;
        }
        // Handled, and whatever it started has started.
        EXPECT_TRUE(FlushPosted(scene.Control(kSleepTime)));
    };

    HWND box = nullptr;
    if (c.when == When::DuringTheWait) {
        press();
        ASSERT_GE(WaitingSeconds(CaptionOf(scene.Frame())), 0)
            << "the wait is over after the press (which stopped it, or came late): ["
            << CaptionOf(scene.Frame()) << "]";
        box = scene.WaitForBox(30000);
        ExpectStartError(scene, box, kNoViewer);
    } else {
        box = scene.WaitForBox(30000);
        ExpectStartError(scene, box, kNoViewer);
        ASSERT_NE(box, nullptr);
        press();
    }
    // A second launch would have started its tunnel by now, ...
    EXPECT_FALSE(scene.WaitForRecords(2, 1500)) << Modules(scene.Records());
    ASSERT_TRUE(PressOk(box));
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    // ... and shown its own message after its sleep.
    const uint64_t since = MsSince(pressed);
    const uint64_t secondDue = kAgainSleepMs + 2000;
    EXPECT_EQ(scene.WaitForBox(since < secondDue ? static_cast<DWORD>(secondDue - since) : 0),
              nullptr)
        << "a second message";
    const std::vector<StartRecord> records = scene.Records();
    EXPECT_EQ(records.size(), 1u) << Modules(records);
    ExpectAsBeforeOk(stage);
}

INSTANTIATE_TEST_SUITE_P(Cases, OkAgain, ::testing::ValuesIn(kAgainCases), morvane_cases::ByName());

// --- Cancel or Escape during the wait stops the launch; the window is back for another Ok.

enum class Stop { CancelClick, Escape };

struct StopCase {
    const char* name;
    Client client;
    Stop stop;
    const char* listenMs;
    const char* sleepMs;
    uint64_t stopAtMs; // after Ok, inside the wait, which lasts kLateStopMs more at least
    MarkerState marker;
    Clicks clicks; // a choice that Cancel outside a launch would record
};

MORVANE_PRINTS_NAME(StopCase)

// How late a stop may come after its moment: the wait of each case goes on longer.
constexpr uint64_t kLateStopMs = 2500;

const StopCase kStopCases[] = {
    {"CancelDuringTheSleep", Client::Plain, Stop::CancelClick, "1500", "5000", 800,
     MarkerState::Absent, Clicks::Tight},
    {"EscapeDuringTheSleep", Client::Plain, Stop::Escape, "1500", "5000", 800, MarkerState::Content,
     Clicks::UltraReal},
    {"CancelOfAWrappedClient", Client::Wrapper, Stop::CancelClick, "1500", "5000", 1200,
     MarkerState::Content, Clicks::UltraReal},
    {"EscapeOfAWrappedClient", Client::Wrapper, Stop::Escape, "1500", "5000", 1200,
     MarkerState::Absent, Clicks::Tight},
    {"CancelDuringThePasswordHandover", Client::PipedUnread, Stop::CancelClick, "1500", "5000",
     1200, MarkerState::Absent, Clicks::Tight},
    {"CancelWhileTheListenerIsLookedFor", Client::Plain, Stop::CancelClick, "5000", "300", 1500,
     MarkerState::Content, Clicks::UltraReal},
};

class StopDuringTheWait : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringTheWait, EndsTheTunnelAndGivesTheWindowBackForAnotherOk) {
    const StopCase& c = GetParam();
    WaitStage stage(c.client, c.listenMs);
    LaunchScene& scene = stage.Scene();
    MarkerSpot marker(scene.WorkDir());
    marker.Put(c.marker);
    ASSERT_TRUE(stage.Open(c.sleepMs));
    ClickChoices(scene, c.clicks);
    const uint64_t ok = stage.PressOk();
    const StartRecord* client = stage.WaitForTheWait();
    ASSERT_NE(client, nullptr);
    const TunnelProcesses tunnel(*client, stage.Wrapped(), scene.Pid());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    WaitUntil([&] { return MsSince(ok) >= c.stopAtMs; }, 10000);
    ASSERT_GE(WaitingSeconds(CaptionOf(scene.Frame())), 0) << "the wait is over before the stop";
    ASSERT_LT(MsSince(ok), c.stopAtMs + kLateStopMs) << "the stop comes too late for its moment";
    if (c.stop == Stop::CancelClick) {
        scene.ClickCancel();
    } else {
        PostKeyPress(scene.Control(kCancel), VK_ESCAPE);
    }
    ASSERT_TRUE(WaitUntil([&] { return CaptionOf(scene.Frame()) == kTitle; }, kStopMs))
        << "the window is not back: [" << CaptionOf(scene.Frame()) << "]";
    EXPECT_EQ(tunnel.RunningAfter(kGoneMs), "") << "the tunnel was not ended";
    EXPECT_TRUE(scene.StandinProcesses().empty());
    ExpectAsBeforeOk(stage);
    EXPECT_TRUE(::IsWindowEnabled(scene.Frame()));
    EXPECT_EQ(scene.WaitForBox(1000), nullptr) << "a message after the stop";
    marker.ExpectUntouched(c.marker);

    // Another Ok launches: its tunnel listens a little after its start, with no sleep.
    if (c.client == Client::PipedUnread)
        scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    scene.SetText(kSleepTime, "0");
    stage.PressOk();
    EXPECT_EQ(scene.Launcher().WaitForExit(30000), 0u) << scene.Launcher().Describe();
    ASSERT_TRUE(scene.WaitForRecords(3)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    EXPECT_EQ(StartsOf(records, stage.ClientName()).size(), 2u) << Modules(records);
    EXPECT_EQ(StartsOf(records, "\\work\\vncviewer.exe").size(), 1u) << Modules(records);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringTheWait, ::testing::ValuesIn(kStopCases),
                         morvane_cases::ByName());

// --- The close box, Close on the system menu and Alt+F4 during the wait end the tunnel, then
// the launcher, and record nothing.

enum class Close { CloseBox, SystemMenuClose, AltF4 };

struct CloseCase {
    const char* name;
    Client client;
    Close way;
    const char* listenMs;
    const char* sleepMs;
    MarkerState marker;
    Clicks clicks;
};

MORVANE_PRINTS_NAME(CloseCase)

const CloseCase kCloseCases[] = {
    {"CloseBox", Client::Plain, Close::CloseBox, "0", "5000", MarkerState::Absent, Clicks::Tight},
    {"SystemMenuClose", Client::Plain, Close::SystemMenuClose, "0", "5000", MarkerState::Content,
     Clicks::UltraReal},
    {"AltF4", Client::Plain, Close::AltF4, "0", "5000", MarkerState::Absent, Clicks::Tight},
    {"CloseBoxOfAWrappedClient", Client::Wrapper, Close::CloseBox, "0", "5000",
     MarkerState::Content, Clicks::UltraReal},
    {"CloseBoxDuringThePasswordHandover", Client::PipedUnread, Close::CloseBox, "0", "5000",
     MarkerState::Absent, Clicks::Tight},
    {"CloseBoxWhileTheListenerIsLookedFor", Client::Plain, Close::CloseBox, "never", "300",
     MarkerState::Absent, Clicks::Tight},
};

class CloseDuringTheWait : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDuringTheWait, EndsTheTunnelThenTheLauncher) {
    const CloseCase& c = GetParam();
    WaitStage stage(c.client, c.listenMs);
    LaunchScene& scene = stage.Scene();
    MarkerSpot marker(scene.WorkDir());
    marker.Put(c.marker);
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(stage.Open(c.sleepMs));
    ClickChoices(scene, c.clicks);
    const uint64_t ok = stage.PressOk();
    const StartRecord* client = stage.WaitForTheWait();
    ASSERT_NE(client, nullptr);
    const TunnelProcesses tunnel(*client, stage.Wrapped(), scene.Pid());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    WaitUntil([&] { return MsSince(ok) >= 1200; }, 10000);
    ASSERT_GE(WaitingSeconds(CaptionOf(scene.Frame())), 0) << "the wait is over before the close";
    switch (c.way) {
    case Close::CloseBox:
        PostClose(scene.Frame());
        break;
    case Close::SystemMenuClose:
        PostSysCommand(scene.Frame(), SC_CLOSE);
        break;
    case Close::AltF4:
        PostKeyPress(scene.Control(kCancel), VK_F4, true);
        break;
    }
    EXPECT_EQ(scene.Launcher().WaitForExit(kStopMs), 0u) << scene.Launcher().Describe();
    EXPECT_EQ(tunnel.RunningAfter(kGoneMs), "") << "the tunnel was not ended";
    EXPECT_TRUE(scene.StandinProcesses().empty());
    const std::vector<StartRecord> records = scene.Records();
    EXPECT_EQ(records.size(), 1u) << "more than the tunnel started:" << Modules(records);
    marker.ExpectUntouched(c.marker);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDuringTheWait, ::testing::ValuesIn(kCloseCases),
                         morvane_cases::ByName());

// --- A launch that fails after the tunnel started ends the tunnel before the message shows.

struct FailCase {
    const char* name;
    Client client;
};

MORVANE_PRINTS_NAME(FailCase)

const FailCase kNoViewerCases[] = {
    {"PlainClient", Client::Plain},
    {"WrappedClient", Client::Wrapper},
    {"PipedClient", Client::Piped},
};

class ViewerNotFound : public ::testing::TestWithParam<FailCase> {};

TEST_P(ViewerNotFound, TheTunnelIsGoneWhenTheMessageShows) {
    const FailCase& c = GetParam();
    WaitStage stage(c.client, "0");
    LaunchScene& scene = stage.Scene();
    ASSERT_TRUE(stage.Open("1000"));
    stage.PressOk();
    const StartRecord* client = stage.WaitForTheWait();
    ASSERT_NE(client, nullptr);
    const TunnelProcesses tunnel(*client, stage.Wrapped(), scene.Pid());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    HWND box = scene.WaitForBox(30000);
    EXPECT_EQ(tunnel.RunningAfter(0), "") << "the tunnel runs while the message shows";
    EXPECT_TRUE(scene.StandinProcesses().empty());
    ExpectStartError(scene, box, kNoViewer);
    ExpectAsBeforeOk(stage);
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewerNotFound, ::testing::ValuesIn(kNoViewerCases),
                         morvane_cases::ByName());

// --- A tunnel that ends during the sleep cuts it short: the message comes at its end.

// How soon after the tunnel's end the window is back and the message shows: the sleep is woken
// by the end, not over (it would take 4.8 s more).
constexpr uint64_t kAfterTheEndMs = 500;

const FailCase kEndedCases[] = {
    {"PlainClient", Client::Plain},
    {"WrappedClient", Client::Wrapper},
    {"PipedClient", Client::Piped},
    // The handover of the password, which would go on to the sleep's end, ends with it.
    {"PipedClientThatNeverReadsThePipe", Client::PipedUnread},
};

class TunnelEndsDuringTheSleep : public ::testing::TestWithParam<FailCase> {};

TEST_P(TunnelEndsDuringTheSleep, TheMessageComesAtItsEnd) {
    const FailCase& c = GetParam();
    const ScopedVariable status("MORVANE_STANDIN_END_STATUS", std::string("3"));
    WaitStage stage(c.client, "200");
    LaunchScene& scene = stage.Scene();
    scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
    ASSERT_TRUE(stage.Open("5000"));
    const uint64_t ok = stage.PressOk();
    // Watched closely from the press on: the wait in the caption, the caption's return (the
    // window back, just before the message) and the message.
    bool waited = false;
    uint64_t back = 0;
    HWND box = nullptr;
    WaitUntil(
        [&] {
            const std::string caption = CaptionOf(scene.Frame());
            waited = waited || WaitingSeconds(caption) >= 0;
            if (waited && back == 0 && caption == kTitle)
                back = NowFileTime();
            for (HWND window : scene.Process().TopLevelWindows()) {
                if (IsMessageBox(window) && ::IsWindowVisible(window))
                    box = window;
            }
            return box != nullptr;
        },
        30000);
    const uint64_t shown = NowFileTime();
    ExpectStartError(scene, box, std::string(kEndedEarly) + " (exit status 3)");
    const std::vector<StartRecord> records = scene.Records();
    ASSERT_EQ(records.size(), 1u) << Modules(records);
    const TunnelEvent* ended = nullptr;
    const std::vector<TunnelEvent> events = scene.TunnelEvents();
    for (const TunnelEvent& event : events) {
        if (event.pid == records[0].pid && event.ended)
            ended = &event;
    }
    ASSERT_NE(ended, nullptr) << "the client did not end as told";
    ASSERT_TRUE(waited) << "the caption never said that the launch waits";
    EXPECT_LT(MillisecondsBetween(ok, ended->endTime), 5000u) << "the client ended late";
    std::printf("the tunnel ended %llu ms after Ok; the message came %llu ms later\n",
                static_cast<unsigned long long>(MillisecondsBetween(ok, ended->endTime)),
                static_cast<unsigned long long>(MillisecondsBetween(ended->endTime, shown)));
    ASSERT_NE(back, 0u) << "the caption did not return before the message";
    EXPECT_LE(MillisecondsBetween(ended->endTime, back), kAfterTheEndMs)
        << "the window came back " << MillisecondsBetween(ended->endTime, back)
        << " ms after the tunnel's end";
    EXPECT_LE(MillisecondsBetween(ended->endTime, shown), kAfterTheEndMs)
        << "the message came " << MillisecondsBetween(ended->endTime, shown)
        << " ms after the tunnel's end";
    ExpectAsBeforeOk(stage);
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelEndsDuringTheSleep, ::testing::ValuesIn(kEndedCases),
                         morvane_cases::ByName());

} // namespace

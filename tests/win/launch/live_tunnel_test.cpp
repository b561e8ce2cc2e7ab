// The viewer on a live tunnel. After the sleep time the launcher starts the viewer once the
// tunnel listens on its local port, or at the latest 30 s after Ok; a tunnel client that ends
// before it listens gets a message as soon as it has ended, and nothing else starts. A port on
// which another program listens at the draw (on 127.0.0.1, 0.0.0.0, ::1 or ::) is never handed
// to the tunnel: the launch takes the next draw of the same generator, and so does a launch
// that finds the port claimed by another launcher of the same second. The stand-ins listen on
// the port of their -L word when they are told to (standins/tunnel_listen.h) and note the time.
//
// Each case measures times against the others of its own Ok, so no tunnel but the stand-in's
// may listen on its port. The tests run in a network of their own (OWN_NETWORK), as the tunnel
// of another test whose Ok fell into the same second would draw the same port; a program of
// that network may still do so, and under Wine the launcher cannot tell whose a listener is.
// The stand-in binds its port at its start, so that nothing else can listen there later, and
// notes when something had it already: such an attempt is not counted, and the case is tried
// again (kAttempts in all).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

using namespace morvane_test;

namespace {

// How late the viewer may start after the moment it may start at: the wait looks every 20 ms,
// and a process start under Wine takes some 20 to 40 ms; the rest is for a busy machine.
constexpr uint64_t kSlackMs = 500;
// How soon after the tunnel listens the viewer must have started: a look every 20 ms and a
// program's start under Wine, on a machine as busy as two whole test runs beside a third (553 ms
// was seen there; the bound, 30 s, is far beyond).
constexpr uint64_t kViewerStartSlackMs = 1500;
// The launcher's bound, counted from Ok.
constexpr uint64_t kTunnelLimitMs = 30000;

// Attempts of a case whose port another program took.
constexpr int kAttempts = 4;

const char kEndedMessage[] = "Error starting Plink: The tunnel ended before it was up";

std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + " " + record.cmdline + "]";
    return list;
}

// The local port of the tunnel's -L word (its last one), or -1.
int32_t ForwardPortOf(const StartRecord& record) {
    const size_t count = record.argv.size();
    if (count < 2 || record.argv[count - 2] != "-L")
        return -1;
    return std::atoi(record.argv[count - 1].c_str());
}

const TunnelEvent* ListenOf(const std::vector<TunnelEvent>& events, DWORD pid) {
    for (const TunnelEvent& event : events) {
        if (event.pid == pid && event.listened)
            return &event;
    }
    return nullptr;
}

// The TCP listeners on 127.0.0.1 or on any address, as (port, owner) pairs, from the
// system's table (as the launcher reads it), or nullopt when the table cannot be read.
std::optional<std::vector<std::pair<int32_t, DWORD>>> Listeners() {
    std::vector<char> table(1 << 16);
    for (int tries = 0; tries < 3; ++tries) {
        DWORD size = static_cast<DWORD>(table.size());
        const DWORD result = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            table.resize(size + 4096);
            continue;
        }
        if (result != NO_ERROR)
            return std::nullopt;
        std::vector<std::pair<int32_t, DWORD>> listeners;
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0)
                listeners.emplace_back(ntohs(static_cast<u_short>(row.dwLocalPort)),
                                       row.dwOwningPid);
        }
        return listeners;
    }
    return std::nullopt;
}

std::optional<std::vector<DWORD>> ListenerOwners(int32_t port) {
    const auto listeners = Listeners();
    if (!listeners)
        return std::nullopt;
    std::vector<DWORD> owners;
    for (const auto& [listenerPort, owner] : *listeners) {
        if (listenerPort == port)
            owners.push_back(owner);
    }
    return owners;
}

// When a listener was first seen on each of some ports, watched by a thread of its own from the
// watch's start to its end. The time of a sighting is the end of the read that saw it (a read
// takes some 15 ms under Wine): nothing that began to listen after a moment is seen before it.
class ListenerWatch {
public:
    explicit ListenerWatch(std::vector<int32_t> ports)
        : m_ports(std::move(ports)), m_seen(m_ports.size(), 0) {
        ::InitializeCriticalSection(&m_lock);
        m_thread = ::CreateThread(nullptr, 0, &ListenerWatch::Run, this, 0, nullptr);
    }
    ~ListenerWatch() {
        ::InterlockedExchange(&m_stop, 1);
        if (m_thread != nullptr) {
            ::WaitForSingleObject(m_thread, 10000);
            ::CloseHandle(m_thread);
        }
        ::DeleteCriticalSection(&m_lock);
    }
    ListenerWatch(const ListenerWatch&) = delete;
    ListenerWatch& operator=(const ListenerWatch&) = delete;

    // FILETIME of the first sighting on port, or 0 (none, or a port not watched).
    uint64_t FirstSeen(int32_t port) {
        ::EnterCriticalSection(&m_lock);
        uint64_t seen = 0;
        for (size_t i = 0; i < m_ports.size(); ++i) {
            if (m_ports[i] == port && (seen == 0 || (m_seen[i] != 0 && m_seen[i] < seen)))
                seen = m_seen[i];
        }
        ::LeaveCriticalSection(&m_lock);
        return seen;
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto* watch = static_cast<ListenerWatch*>(self);
        while (::InterlockedCompareExchange(&watch->m_stop, 0, 0) == 0) {
            const auto listeners = Listeners();
            const uint64_t now = NowFileTime();
            ::EnterCriticalSection(&watch->m_lock);
            for (size_t i = 0; listeners && i < watch->m_ports.size(); ++i) {
                for (const auto& listener : *listeners) {
                    if (listener.first == watch->m_ports[i] && watch->m_seen[i] == 0)
                        watch->m_seen[i] = now;
                }
            }
            ::LeaveCriticalSection(&watch->m_lock);
            ::Sleep(2);
        }
        return 0;
    }

    std::vector<int32_t> m_ports;
    std::vector<uint64_t> m_seen;
    CRITICAL_SECTION m_lock;
    HANDLE m_thread = nullptr;
    volatile LONG m_stop = 0;
};

// The ports an Ok from now on, within the next two seconds, may draw.
std::vector<int32_t> PortsOfTheNextSeconds() {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    return LocalPortChoicesBetween(now, now + 2);
}

// Whether a program other than the stand-in (pid) had its port: the stand-in found it bound or
// could not listen there, or a listener was there before the stand-in listened (at any time,
// for one that does not listen). The case is then tried again.
bool PortTaken(ListenerWatch& watch, const std::vector<TunnelEvent>& events, DWORD pid,
               int32_t port) {
    uint64_t listened = 0;
    for (const TunnelEvent& event : events) {
        if (event.pid != pid)
            continue;
        if (!event.bindError.empty() || !event.error.empty()) {
            std::printf("another program had port %d (%s): the case is tried again\n", event.port,
                        (event.bindError + event.error).c_str());
            return true;
        }
        if (event.listened)
            listened = event.listenTime;
    }
    const uint64_t seen = watch.FirstSeen(port);
    if (seen != 0 && (listened == 0 || seen < listened)) {
        std::printf("another program listened on port %d: the case is tried again\n", port);
        return true;
    }
    return false;
}

std::string Owners(const std::vector<DWORD>& owners) {
    std::string text;
    for (DWORD owner : owners)
        text += " " + std::to_string(owner);
    return text.empty() ? " (none)" : text;
}

// Waits for the start of a new second and returns it, so that an Ok right after falls into it.
uint32_t StartOfASecond() {
    const std::time_t before = std::time(nullptr);
    WaitUntil([&] { return std::time(nullptr) != before; }, 3000);
    return static_cast<uint32_t>(std::time(nullptr));
}

class Winsock : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { ::WSACleanup(); }
};

const ::testing::Environment* const kWinsock = ::testing::AddGlobalTestEnvironment(new Winsock);

// A listener of this test program on address:port, which counts the connections made to it.
// The address is an IPv4 one (127.0.0.1, 0.0.0.0) or an IPv6 one (::1, ::), on which the
// listener takes IPv6 alone, as it does on Windows by default.
class ForeignListener {
public:
    ForeignListener(const std::string& address, int32_t port) : m_port(port) {
        const bool v6 = address.find(':') != std::string::npos;
        const int family = v6 ? AF_INET6 : AF_INET;
        sockaddr_storage storage = {};
        INT length = sizeof storage;
        std::string text = address;
        const bool parsed =
            ::WSAStringToAddressA(text.data(), family, nullptr,
                                  reinterpret_cast<sockaddr*>(&storage), &length) == 0;
        const u_short networkPort = htons(static_cast<u_short>(port));
        if (v6)
            reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = networkPort;
        else
            reinterpret_cast<sockaddr_in*>(&storage)->sin_port = networkPort;
        m_socket = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        DWORD v6Only = 1;
        u_long nonBlocking = 1;
        m_listening =
            parsed && m_socket != INVALID_SOCKET &&
            (!v6 || ::setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY,
                                 reinterpret_cast<const char*>(&v6Only), sizeof v6Only) == 0) &&
            ::bind(m_socket, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
            ::listen(m_socket, SOMAXCONN) == 0 &&
            ::ioctlsocket(m_socket, FIONBIO, &nonBlocking) == 0;
    }
    ~ForeignListener() {
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    int32_t Port() const { return m_port; }
    bool Listening() const { return m_listening; }
    // Accepts (and closes) what came since the last call.
    int Connections() {
        int count = 0;
        for (;;) {
            const SOCKET connection = ::accept(m_socket, nullptr, nullptr);
            if (connection == INVALID_SOCKET)
                return count;
            ::closesocket(connection);
            ++count;
        }
    }

private:
    int32_t m_port;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_listening = false;
};

// --- The viewer starts once the tunnel listens, after the sleep time, by 30 s after Ok.

enum class Client {
    Plain,    // the stand-in as plink.exe
    Plink078, // the stand-in of plink 0.78, which reads the password from the pipe first
    Wrapper,  // plink.bat that starts the stand-in from a folder of its own
};

struct UpCase {
    const char* name;
    Client client;
    const char* listenMs; // the stand-in's delay, or "never"
    uint64_t sleepMs;
};

MORVANE_PRINTS_NAME(UpCase)

const UpCase kUpCases[] = {
    {"ListensBeforeTheSleepEnds", Client::Plain, "0", 1500},
    {"ListensAfterTheSleep", Client::Plain, "2000", 500},
    {"PipeClientListensAfterTheSleep", Client::Plink078, "2500", 500},
    {"WrappedClientListensAfterTheSleep", Client::Wrapper, "2000", 500},
    // The one that costs 30 s.
    {"NeverListensTheViewerStartsAtTheBound", Client::Plain, "never", 500},
};

class LiveTunnel : public ::testing::TestWithParam<UpCase> {};

TEST_P(LiveTunnel, TheViewerStartsOnceTheTunnelListens) {
    const UpCase& c = GetParam();
    const ScopedVariable listen("MORVANE_STANDIN_LISTEN_MS", std::string(c.listenMs));
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        LaunchScene scene;
        std::string clientPath = "\\work\\plink.exe";
        switch (c.client) {
        case Client::Plain:
            scene.PlaceStandin(scene.WorkDir(), "plink.exe");
            break;
        case Client::Plink078:
            scene.PlaceProgram(scene.WorkDir(), "plink.exe", Plink078Path());
            break;
        case Client::Wrapper: {
            const std::string folder = scene.Dir("PuTTY dir");
            scene.PlaceStandin(folder, "plink.exe");
            scene.PlaceFile(scene.WorkDir(), "plink.bat", "@\"" + folder + "\\plink.exe\" %*\r\n");
            clientPath = "\\PuTTY dir\\plink.exe";
            break;
        }
        }
        scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
        ASSERT_TRUE(scene.Start("127.0.0.1 " + std::to_string(c.sleepMs)));
        scene.SetText(kUserName, "alice");
        scene.SetText(kPassword, "secret");
        scene.SelectFamily(true);
        ListenerWatch watch(PortsOfTheNextSeconds());
        ClaimLaunchSecond(); // before the press's time is taken
        const uint64_t ok = NowFileTime();
        scene.ClickOk();
        const DWORD exitCode = scene.Launcher().WaitForExit(kTunnelLimitMs + 15000);
        ASSERT_TRUE(scene.WaitForRecords(1)) << Modules(scene.Records());
        const std::vector<StartRecord> started = scene.Records();
        const StartRecord* startedClient = FindStart(started, clientPath);
        ASSERT_NE(startedClient, nullptr) << Modules(started);
        if (PortTaken(watch, scene.TunnelEvents(), startedClient->pid,
                      ForwardPortOf(*startedClient)))
            continue;
        EXPECT_EQ(exitCode, 0u) << scene.Launcher().Describe();
        ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
        const std::vector<StartRecord> records = scene.Records();
        const StartRecord* client = FindStart(records, clientPath);
        ASSERT_NE(client, nullptr) << Modules(records);
        const StartRecord* viewer = FindStart(records, "\\work\\vncviewer.exe");
        ASSERT_NE(viewer, nullptr) << Modules(records);
        // The family is recorded on the way to the viewer, as always.
        EXPECT_EQ(ReadWholeFile(scene.MarkerPath()), "");

        const std::vector<TunnelEvent> events = scene.TunnelEvents();
        const TunnelEvent* listened = ListenOf(events, client->pid);
        const uint64_t sleepEnd = ok + c.sleepMs * 10000;
        uint64_t due = sleepEnd;
        if (std::string(c.listenMs) == "never") {
            EXPECT_EQ(listened, nullptr);
            due = ok + kTunnelLimitMs * 10000;
        } else {
            ASSERT_NE(listened, nullptr) << "the stand-in did not listen";
            EXPECT_EQ(listened->port, ForwardPortOf(*client)) << client->cmdline;
            // Nothing could have seen the tunnel before this moment.
            EXPECT_GE(viewer->time, listened->listenTime)
                << "the viewer started " << MillisecondsBetween(viewer->time, listened->listenTime)
                << " ms before the tunnel listened";
            due = std::max(due, listened->listenTime);
            // What the system says of the listener's owner (the stand-in still listens), for
            // the log: Wine names none.
            const std::optional<std::vector<DWORD>> owners = ListenerOwners(listened->port);
            std::printf("the listener of process %lu is reported as owned by%s\n", client->pid,
                        owners ? Owners(*owners).c_str() : " (no table)");
        }
        EXPECT_GE(viewer->time, sleepEnd) << "the viewer started before the sleep time was over";
        EXPECT_GE(viewer->time, due);
        EXPECT_LE(MillisecondsBetween(due, viewer->time), kViewerStartSlackMs)
            << "the viewer started " << MillisecondsBetween(due, viewer->time)
            << " ms after it could have";
        return;
    }
    FAIL() << "another program had the tunnel's port in each of " << kAttempts << " attempts";
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveTunnel, ::testing::ValuesIn(kUpCases), morvane_cases::ByName());

// --- A client that ends before it listens: a message as soon as it has ended (the sleep
// time is cut short), nothing else, and the window stays.

struct EndCase {
    const char* name;
    const char* endMs; // the stand-in's delay before it ends
    const char* status;
    uint64_t sleepMs;
};

MORVANE_PRINTS_NAME(EndCase)

// How soon after the client's end the message is there. A message box takes Wine longer to
// show than a program to start, on a busy machine more than a second: 1139 ms was seen. The
// sleep of the case that ends during it lasts far beyond, and the bound of 30 s further still.
constexpr uint64_t kEndToMessageMs = 4 * kSlackMs;

const EndCase kEndCases[] = {
    {"EndsDuringTheSleep", "300", "3", 6000},
    {"EndsAfterTheSleep", "1500", "3", 300},
    {"EndsWithStatusZero", "200", "0", 1},
};

class EndedTunnel : public ::testing::TestWithParam<EndCase> {};

// One Ok of the case: false when another program had the tunnel's port.
bool OkEndsInTheMessage(LaunchScene& scene, const EndCase& c, size_t tries) {
    const std::string message =
        std::string(kEndedMessage) + " (exit status " + std::string(c.status) + ")";
    ListenerWatch watch(PortsOfTheNextSeconds());
    ClaimLaunchSecond(); // before the press's time is taken
    const uint64_t ok = NowFileTime();
    scene.ClickOk();
    HWND box = scene.WaitForBox(kTunnelLimitMs + 5000);
    const uint64_t shown = NowFileTime();
    EXPECT_TRUE(scene.WaitForRecords(tries)) << Modules(scene.Records());
    const std::vector<StartRecord> records = scene.Records();
    const std::vector<TunnelEvent> events = scene.TunnelEvents();
    if (!records.empty() &&
        PortTaken(watch, events, records.back().pid, ForwardPortOf(records.back())))
        return false;
    ExpectStartError(scene, box, message);
    EXPECT_EQ(records.size(), tries) << Modules(records);
    EXPECT_EQ(FindStart(records, "\\work\\vncviewer.exe"), nullptr) << Modules(records);
    if (records.size() != tries || box == nullptr)
        return true;
    // A client of its own at each try, which ended as told.
    const StartRecord& client = records.back();
    const TunnelEvent* ended = nullptr;
    for (const TunnelEvent& event : events) {
        if (event.pid == client.pid && event.ended)
            ended = &event;
    }
    EXPECT_NE(ended, nullptr) << "the client did not end as told";
    EXPECT_FALSE(ProcessRunning(client.pid));
    // Told once the client has ended, during the sleep as after it; not at the end of the
    // sleep, nor at the bound.
    const uint64_t due = ended ? ended->endTime : ok;
    EXPECT_GE(shown, due);
    EXPECT_LE(MillisecondsBetween(due, shown), kEndToMessageMs)
        << "the message came " << MillisecondsBetween(due, shown) << " ms after the end, "
        << MillisecondsBetween(ok, shown) << " ms after Ok (sleep time " << c.sleepMs << " ms)";
    EXPECT_FALSE(PathExists(scene.MarkerPath())) << "the family was recorded";

    // The window stays, as it was, for another try.
    EXPECT_TRUE(PressOk(box));
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
    EXPECT_TRUE(scene.Launcher().Running());
    EXPECT_TRUE(WaitUntil([&] { return ::IsWindowEnabled(scene.Frame()) != FALSE; }));
    EXPECT_EQ(TextOf(scene.Control(kUserName)), "alice");
    EXPECT_EQ(TextOf(scene.Control(kPassword)), "secret");
    EXPECT_EQ(CheckOf(scene.TightChoice()), BST_CHECKED);
    return true;
}

TEST_P(EndedTunnel, TheLauncherSaysSoAndStartsNothingElse) {
    const EndCase& c = GetParam();
    const ScopedVariable listen("MORVANE_STANDIN_LISTEN_MS", std::string(c.endMs));
    const ScopedVariable status("MORVANE_STANDIN_END_STATUS", std::string(c.status));
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        LaunchScene scene;
        scene.PlaceStandin(scene.WorkDir(), "plink.exe");
        scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
        ASSERT_TRUE(scene.Start("127.0.0.1 " + std::to_string(c.sleepMs)));
        scene.SetText(kUserName, "alice");
        scene.SetText(kPassword, "secret");
        // The launch would record this family on its way to the viewer: it must not.
        scene.SelectFamily(true);
        // Two tries in the same window, each with a client of its own.
        if (!OkEndsInTheMessage(scene, c, 1) || !OkEndsInTheMessage(scene, c, 2))
            continue;
        return;
    }
    FAIL() << "another program had the tunnel's port in each of " << kAttempts << " attempts";
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedTunnel, ::testing::ValuesIn(kEndCases),
                         morvane_cases::ByName());

// --- A port that another program listens on is drawn again.

struct HeldCase {
    const char* name;
    // The first draws of the second of Ok (and of the next) that this program holds, and the
    // address on which it listens there.
    int held;
    const char* address;
};

MORVANE_PRINTS_NAME(HeldCase)

const HeldCase kHeldCases[] = {
    {"FirstDrawHeld", 1, "127.0.0.1"},
    {"FirstTwoDrawsHeld", 2, "127.0.0.1"},
    {"EveryDrawHeld", kLocalPortDraws, "127.0.0.1"},
    // A listener on every IPv4 address takes the viewer's connections to 127.0.0.1 as well.
    {"FirstDrawHeldOnEveryIpv4Address", 1, "0.0.0.0"},
    // Alone in the table of IPv6 listeners: where a viewer would go that reaches localhost
    // by IPv6.
    {"FirstDrawHeldOnTheIpv6LoopbackAlone", 1, "::1"},
    {"FirstDrawHeldOnEveryIpv6AddressAlone", 1, "::"},
};

class HeldPort : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldPort, TheTunnelGetsTheNextFreeDrawAndTheListenerNoConnection) {
    const HeldCase& c = GetParam();
    // The viewer stand-in connects to the port it is given, as a viewer does; the tunnel
    // listens a little after its start, so that a viewer started before would find nothing.
    const ScopedVariable connect("MORVANE_STANDIN_CONNECT", std::string("1"));
    const ScopedVariable listen("MORVANE_STANDIN_LISTEN_MS", std::string("500"));
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        LaunchScene scene;
        scene.PlaceStandin(scene.WorkDir(), "plink.exe");
        scene.PlaceStandin(scene.WorkDir(), "vncviewer.exe");
        ASSERT_TRUE(scene.Start("127.0.0.1 1"));
        scene.SetText(kUserName, "alice");
        scene.SetText(kPassword, "secret");
        scene.SelectFamily(false);

        // The ports of the next second and of the one after are held before anything may
        // draw them; the Ok falls into the next second, or into the one after.
        const uint32_t first = StartOfASecond() + 1;
        std::vector<std::unique_ptr<ForeignListener>> listeners;
        std::vector<int32_t> held;
        bool holding = true;
        for (uint32_t second = first; second <= first + 1; ++second) {
            for (int32_t port : LocalPortDraws(second, c.held)) {
                if (std::find(held.begin(), held.end(), port) != held.end())
                    continue;
                held.push_back(port);
                listeners.push_back(std::make_unique<ForeignListener>(c.address, port));
                holding = holding && listeners.back()->Listening();
            }
        }
        if (!holding) {
            std::printf("another program has one of the ports to hold: the case is tried again\n");
            continue;
        }
        ListenerWatch watch(PortsOfTheNextSeconds());
        StartOfASecond();
        scene.ClickOk();
        const uint32_t last = static_cast<uint32_t>(std::time(nullptr));
        ASSERT_GE(last, first);
        ASSERT_LE(last, first + 1) << "Ok came too late for the ports held";

        if (c.held == kLocalPortDraws) {
            HWND box = scene.WaitForBox();
            ExpectStartError(scene, box, "Error starting Plink: No free local port for the tunnel");
            EXPECT_TRUE(scene.Records().empty()) << Modules(scene.Records());
            EXPECT_TRUE(scene.StandinProcesses().empty());
            ASSERT_TRUE(PressOk(box));
            ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
            EXPECT_TRUE(scene.Launcher().Running());
        } else {
            const DWORD exitCode = scene.Launcher().WaitForExit();
            ASSERT_TRUE(scene.WaitForRecords(1)) << Modules(scene.Records());
            const std::vector<StartRecord> started = scene.Records();
            const StartRecord* client = FindStart(started, "\\work\\plink.exe");
            ASSERT_NE(client, nullptr) << Modules(started);
            const int32_t port = ForwardPortOf(*client);
            const bool heldGiven = std::find(held.begin(), held.end(), port) != held.end();
            // On a busy machine the launcher may take the click in a second after the ones
            // held (it read its time before the tunnel started): its first draw of that second
            // is no fault of it; the case is tried again.
            const uint32_t takenBy = static_cast<uint32_t>(std::time(nullptr));
            bool slipped = false;
            for (uint32_t second = first + 2; second <= takenBy; ++second)
                slipped = slipped || LocalPortDraws(second, 1).back() == port;
            if (!heldGiven && slipped) {
                std::printf("the launcher took Ok after the seconds held: it is tried again\n");
                continue;
            }
            // A port of ours given to the tunnel is the fault looked for, not a disturbance.
            // Another program's listener on the draw after the held ones takes the launch to a
            // later one.
            bool nextTaken = false;
            for (uint32_t second = first; second <= last; ++second) {
                const int32_t next = LocalPortDraws(second, c.held + 1).back();
                nextTaken = nextTaken || (next != port && watch.FirstSeen(next) != 0);
            }
            if (!heldGiven &&
                (nextTaken || PortTaken(watch, scene.TunnelEvents(), client->pid, port))) {
                std::printf("another program had a port of the case: it is tried again\n");
                continue;
            }
            EXPECT_FALSE(heldGiven) << "the tunnel got the held port " << port;
            EXPECT_EQ(exitCode, 0u) << scene.Launcher().Describe();
            ASSERT_TRUE(scene.WaitForRecords(2)) << Modules(scene.Records());
            const std::vector<StartRecord> records = scene.Records();
            const StartRecord* viewer = FindStart(records, "\\work\\vncviewer.exe");
            ASSERT_NE(viewer, nullptr) << Modules(records);
            // The draw right after the held ones, of the second in which Ok ran.
            bool next = false;
            for (uint32_t second = first; second <= last; ++second)
                next = next || LocalPortDraws(second, c.held + 1).back() == port;
            EXPECT_TRUE(next) << "port " << port << " is not the draw after the held ones";
            // The viewer reached the tunnel's port.
            EXPECT_EQ(viewer->argv, (std::vector<std::string>{
                                        "vncviewer.exe", "localhost:" + std::to_string(port)}));
            EXPECT_EQ(viewer->Field("connect"), std::optional<std::string>("ok"));
        }
        // Nobody reached the listeners held.
        for (const std::unique_ptr<ForeignListener>& listener : listeners) {
            EXPECT_EQ(listener->Connections(), 0)
                << "a connection to the listener held on " << listener->Port();
        }
        return;
    }
    FAIL() << "another program had a port of the case in each of " << kAttempts << " attempts";
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldPort, ::testing::ValuesIn(kHeldCases), morvane_cases::ByName());

// Tries of two Oks in one second: the harness presses an Ok in the second it claimed only
// while 300 ms of it are left, and a launch that ends in a box takes some 400 ms under Wine; on
// a loaded machine many tries slip into the next second.
constexpr int kRepeatTries = 10;

// The second since 1970 of a FILETIME.
uint32_t UnixSecondOf(uint64_t fileTime) {
    return static_cast<uint32_t>((fileTime - 116444736000000000ull) / 10000000ull);
}

// --- Oks within one second start from the same draw: the generator is seeded anew from the
// time at every Ok. Each Ok here fails at the viewer (there is none), and the launcher ends its
// tunnel before it says so: the next Ok of the second finds nothing of it on the port and draws
// the same one again. With the first draws of the second held by listeners of this program,
// both Oks take the same next draw. The Oks follow right on the start of a second, so that they
// fall into it.

struct RepeatCase {
    const char* name;
    int held; // the first draws of the second that this program holds
};

MORVANE_PRINTS_NAME(RepeatCase)

const RepeatCase kRepeatCases[] = {
    {"NothingHeld", 0},
    {"FirstDrawHeld", 1},
};

class LaunchRepeat : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(LaunchRepeat, OksInTheSameSecondDrawTheSamePortUnlessItIsHeld) {
    const RepeatCase& c = GetParam();
    LaunchScene scene;
    scene.PlaceStandin(scene.WorkDir(), "plink.exe");
    ASSERT_TRUE(scene.Start("127.0.0.1 1"));
    // One Ok until its box is dismissed; the start of its tunnel, when it has one.
    auto okUntilTheBox = [&]() -> std::optional<StartRecord> {
        const size_t before = scene.Records().size();
        scene.ClickOk();
        HWND box = scene.WaitForBox();
        ExpectStartError(scene, box, "Error starting VNC: File or path is not found");
        // The Ok's own tunnel, ended before the box came: nothing of it is left.
        const std::vector<StartRecord> records = scene.Records();
        EXPECT_EQ(records.size(), before + 1) << Modules(records);
        std::optional<StartRecord> tunnel;
        if (records.size() == before + 1) {
            tunnel = records.back();
            EXPECT_FALSE(ProcessRunning(tunnel->pid)) << "the tunnel runs on past the box";
        }
        EXPECT_TRUE(scene.StandinProcesses().empty());
        PressOk(box);
        EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
        return tunnel;
    };
    for (int attempt = 0; attempt < kRepeatTries; ++attempt) {
        // The draws of the next second are held before it begins; the Oks fall into it.
        const uint32_t second = StartOfASecond() + 1;
        const std::vector<int32_t> draws = LocalPortDraws(second);
        std::vector<std::unique_ptr<ForeignListener>> holders;
        bool holding = true;
        for (int i = 0; i < c.held; ++i) {
            holders.push_back(std::make_unique<ForeignListener>("127.0.0.1", draws[i]));
            holding = holding && holders.back()->Listening();
        }
        if (!holding) {
            std::printf("another program had a port to hold: the Oks are tried again\n");
            continue;
        }
        ListenerWatch watch(LocalPortChoicesBetween(second, second + 1));
        if (StartOfASecond() != second)
            continue;
        const std::optional<StartRecord> firstOk = okUntilTheBox();
        const std::optional<StartRecord> secondOk = okUntilTheBox();
        ASSERT_TRUE(firstOk && secondOk);
        const StartRecord* oks[2] = {&*firstOk, &*secondOk};
        // Each tunnel wrote its start after its launcher had taken the time of the Ok.
        if (UnixSecondOf(oks[0]->time) != second || UnixSecondOf(oks[1]->time) != second) {
            std::printf("the Oks fell into different seconds: they are tried again\n");
            continue;
        }
        // A listener of this program is never the tunnel's.
        for (const StartRecord* ok : oks) {
            for (int i = 0; i < c.held; ++i)
                ASSERT_NE(ForwardPortOf(*ok), draws[i]) << "the tunnel got a held port";
        }
        // A listener of another program on the port of the Oks before their tunnels listened,
        // or on a draw that they passed over.
        const std::vector<TunnelEvent> events = scene.TunnelEvents();
        bool taken = false;
        for (const StartRecord* ok : oks)
            taken = taken || ListenOf(events, ok->pid) == nullptr;
        for (const TunnelEvent& event : events)
            taken = taken || !event.bindError.empty() || !event.error.empty();
        const TunnelEvent* firstListen = ListenOf(events, oks[0]->pid);
        for (int32_t port : draws) {
            const bool held =
                std::find(draws.begin(), draws.begin() + c.held, port) != draws.begin() + c.held;
            const bool ours = port == ForwardPortOf(*oks[0]) || port == ForwardPortOf(*oks[1]);
            const uint64_t seen = watch.FirstSeen(port);
            const uint64_t before =
                ours && firstListen != nullptr ? firstListen->listenTime : oks[1]->time;
            taken = taken || (!held && seen != 0 && seen < before);
        }
        if (taken) {
            std::printf("another program had a port of the Oks: they are tried again\n");
            continue;
        }
        for (const StartRecord* ok : oks) {
            const TunnelEvent* listened = ListenOf(events, ok->pid);
            EXPECT_EQ(listened->port, ForwardPortOf(*ok));
            EXPECT_EQ(ForwardPortOf(*ok), draws[c.held])
                << "draws of the second: " << ::testing::PrintToString(draws);
        }
        EXPECT_NE(oks[0]->pid, oks[1]->pid) << "a tunnel process of its own";
        return;
    }
    FAIL() << "in " << kRepeatTries << " tries, no two Oks fell into one second undisturbed";
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchRepeat, ::testing::ValuesIn(kRepeatCases),
                         morvane_cases::ByName());

// --- Two launchers whose Oks fall into one second draw the same ports. The first to draw
// takes the first port and claims it; the other one finds the claim there while the first
// one's tunnel does not listen yet, and takes the next draw. Each viewer starts on the port of
// its own tunnel, once that listens. Nothing but the launchers keeps the two launches apart.
TEST(TwoLaunchers, OksInOneSecondGetAPortEach) {
    const ScopedVariable connect("MORVANE_STANDIN_CONNECT", std::string("1"));
    // The tunnels listen well after both launchers have drawn.
    const ScopedVariable listen("MORVANE_STANDIN_LISTEN_MS", std::string("800"));
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Each scene sets the stand-ins' log and PATH for the launcher it starts then: the
        // first launcher runs before the second scene is made.
        LaunchScene one;
        one.PlaceStandin(one.WorkDir(), "plink.exe");
        one.PlaceStandin(one.WorkDir(), "vncviewer.exe");
        ASSERT_TRUE(one.Start("127.0.0.1 1"));
        LaunchScene two;
        two.PlaceStandin(two.WorkDir(), "plink.exe");
        two.PlaceStandin(two.WorkDir(), "vncviewer.exe");
        ASSERT_TRUE(two.Start("127.0.0.1 1"));
        for (LaunchScene* scene : {&one, &two}) {
            scene->SetText(kUserName, "alice");
            scene->SetText(kPassword, "secret");
        }
        ListenerWatch watch(PortsOfTheNextSeconds());
        const uint32_t second = StartOfASecond();
        one.ClickOk();
        two.ClickOk();

        struct Launch {
            LaunchScene* scene;
            StartRecord client;
            int32_t port;
        };
        std::vector<Launch> launches;
        for (LaunchScene* scene : {&one, &two}) {
            EXPECT_EQ(scene->Launcher().WaitForExit(kTunnelLimitMs), 0u)
                << scene->Launcher().Describe();
            ASSERT_TRUE(scene->WaitForRecords(2)) << Modules(scene->Records());
            const std::vector<StartRecord> records = scene->Records();
            const StartRecord* client = FindStart(records, "\\work\\plink.exe");
            ASSERT_NE(client, nullptr) << Modules(records);
            launches.push_back({scene, *client, ForwardPortOf(*client)});
        }
        // Each tunnel wrote its start after its launcher had taken the time of the Ok.
        if (UnixSecondOf(launches[0].client.time) != second ||
            UnixSecondOf(launches[1].client.time) != second) {
            std::printf("the Oks fell into different seconds: they are tried again\n");
            continue;
        }
        ASSERT_NE(launches[0].port, launches[1].port) << "both launches took the same port";
        // Another program's listener on a port of the two, or on a draw they passed over.
        bool taken = false;
        const uint64_t lastStart = std::max(launches[0].client.time, launches[1].client.time);
        for (const Launch& launch : launches) {
            for (const TunnelEvent& event : launch.scene->TunnelEvents())
                taken = taken || !event.bindError.empty() || !event.error.empty();
            taken = taken ||
                    PortTaken(watch, launch.scene->TunnelEvents(), launch.client.pid, launch.port);
        }
        for (int32_t port : LocalPortDraws(second)) {
            const bool ours = port == launches[0].port || port == launches[1].port;
            const uint64_t seen = watch.FirstSeen(port);
            taken = taken || (!ours && seen != 0 && seen < lastStart);
        }
        if (taken) {
            std::printf("another program had a port of the launches: they are tried again\n");
            continue;
        }
        // Both drew before either tunnel listened: only the claim told the second one that the
        // first port was taken.
        uint64_t firstListen = 0;
        for (const Launch& launch : launches) {
            const std::vector<TunnelEvent> events = launch.scene->TunnelEvents();
            const TunnelEvent* listened = ListenOf(events, launch.client.pid);
            if (listened != nullptr && (firstListen == 0 || listened->listenTime < firstListen))
                firstListen = listened->listenTime;
        }
        if (firstListen != 0 && firstListen <= lastStart) {
            std::printf("a tunnel listened before the other launch drew: they are tried again\n");
            continue;
        }
        // The first two draws of the second, one each.
        const std::vector<int32_t> draws = LocalPortDraws(second, 2);
        EXPECT_EQ(std::min(launches[0].port, launches[1].port), std::min(draws[0], draws[1]));
        EXPECT_EQ(std::max(launches[0].port, launches[1].port), std::max(draws[0], draws[1]));
        for (const Launch& launch : launches) {
            const std::vector<StartRecord> records = launch.scene->Records();
            const StartRecord* viewer = FindStart(records, "\\work\\vncviewer.exe");
            ASSERT_NE(viewer, nullptr) << Modules(records);
            const std::vector<TunnelEvent> events = launch.scene->TunnelEvents();
            const TunnelEvent* listened = ListenOf(events, launch.client.pid);
            ASSERT_NE(listened, nullptr) << "the stand-in did not listen";
            EXPECT_EQ(listened->port, launch.port);
            EXPECT_EQ(viewer->argv,
                      (std::vector<std::string>{"vncviewer.exe",
                                                "localhost:" + std::to_string(launch.port)}));
            EXPECT_EQ(viewer->Field("connect"), std::optional<std::string>("ok"));
            EXPECT_GE(viewer->time, listened->listenTime)
                << "the viewer started before its own tunnel listened";
        }
        return;
    }
    FAIL() << "in " << kAttempts << " tries, no two Oks fell into one second undisturbed";
}

} // namespace

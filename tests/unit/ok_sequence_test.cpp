// The order of the Ok command's steps, with a recording fake of the window
// and the system: reads happen when they are needed, a failed tunnel start
// changes nothing, the wait comes between the starts and the marker after it.
// A client that reads its password from the pipe is served during the wait, for
// as long as the sleep time or the handover's limit from the press allows. A
// port with a listener or another launch's claim is drawn again, and the viewer
// starts once the tunnel listens (or at the limit), never after the client has
// ended nor on another program's listener. Every launch that ends after the
// tunnel's start without the viewer ends the tunnel first, then gives the window
// back, then shows its message; a stop by the user does the same without one.
#include "launch/crt_errno.h"
#include "launch/viewer_words.h"
#include "tunnel/tunnel_words.h"
#include "tunnel/live_tunnel.h"
#include "tunnel/local_port.h"
#include "launch/ok_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>
#include "named_cases.h"

namespace {

// The started tunnel's process and one of its children, and a process of somebody else.
const uint32_t kTunnelProcess = 77;
const uint32_t kTunnelChild = 78;
const uint32_t kOtherProcess = 4242;
const int32_t kNever = -1;

class RecordingSteps : public OkWindow, public OkSystem, public TunnelSteps {
public:
    uint32_t CurrentSeconds() override {
        m_steps.push_back("time");
        return m_seconds;
    }
    // The clock is no step: it moves with the starts, the serving and the waits.
    uint32_t Milliseconds() override { return m_clock; }
    bool DrawRandom(uint8_t* bytes, int count) override {
        for (int i = 0; i < count; ++i)
            bytes[i] = static_cast<uint8_t>(i);
        return m_randomWorks;
    }
    // Neither are the looks at the listeners: the ports looked at before the start are kept
    // apart, and so is how often the tunnel's port was looked at after it.
    int32_t PortListeners(int32_t port, uint32_t* owners, int32_t size) override {
        AfterTheStop("look at the listeners");
        if (!m_tunnelStarted)
            m_drawLooks.push_back(port);
        else
            ++m_tunnelLooks;
        if (m_tableUnseen)
            return kListenersUnseen;
        if (m_tableUnreadable || (m_tunnelStarted && m_clock - m_startedAt < m_looksFailForMs))
            return kListenersUnreadable;
        std::vector<uint32_t> found;
        if (m_heldPorts.count(port) != 0)
            found.push_back(kOtherProcess);
        if (m_tunnelStarted && port == m_tunnelPort)
            found.insert(found.end(), m_othersOnTheTunnelsPort.begin(),
                         m_othersOnTheTunnelsPort.end());
        if (m_tunnelStarted && port == m_tunnelPort && m_listensAfterMs != kNever &&
            m_clock - m_startedAt >= static_cast<uint32_t>(m_listensAfterMs) && !Ended())
            found.push_back(m_tunnelOwner);
        for (size_t i = 0; i < found.size() && static_cast<int32_t>(i) < size; ++i)
            owners[i] = found[i];
        return static_cast<int32_t>(found.size());
    }
    void ReadUserName(char* text, int size) override { Read("user name", m_userName, text, size); }
    // As GetWindowTextW: the field's UTF-16 units (m_passwordUnits, else m_password's UTF-8
    // decoded), cut to size - 1 of them.
    void ReadPassword(uint16_t* text, int size) override {
        m_steps.push_back("read password " + std::to_string(size));
        const std::u16string units =
            m_passwordUnits.empty() ? Utf16Of(m_password) : m_passwordUnits;
        const size_t length = std::min(units.size(), static_cast<size_t>(size - 1));
        std::copy(units.begin(), units.begin() + length, text);
        text[length] = 0;
        m_typedCopy = text;
        m_typedSize = size;
    }
    // The code page of this fake holds the first 256 characters, one byte each.
    bool ToAnsiText(const uint16_t* text, char* ansi, int size) override {
        // A UTF-8 code page (Windows' "Beta: Use Unicode UTF-8" setting) holds every character.
        if (m_utf8CodePage) {
            std::u16string units(reinterpret_cast<const char16_t*>(text));
            const std::string bytes = Utf8Of(units);
            if (static_cast<int>(bytes.size()) + 1 > size)
                return false;
            std::memcpy(ansi, bytes.c_str(), bytes.size() + 1);
            return true;
        }
        int length = 0;
        for (; text[length] != 0; ++length) {
            if (text[length] > 0xFF || length + 1 >= size)
                return false;
            ansi[length] = static_cast<char>(text[length]);
        }
        ansi[length] = '\0';
        return true;
    }
    void ReadSleepTime(char* text, int size) override { Read("sleep time", m_sleep, text, size); }
    // As the system's start: the words the client's kind takes; a piped client without a
    // pipe's name is refused, and one whose start fails has no pipe.
    int32_t StartTunnel(const TunnelRequest& request, bool* piped) override {
        CheckWideWiped();
        m_passwordCopy = request.password;
        m_passwordStarted = request.password != nullptr ? request.password : "(none)";
        m_clock += m_startTakesMs;
        if (m_pipeClient && request.passwordPipe == nullptr) {
            m_steps.push_back("refused: no pipe name");
            return kRefusedPasswordPipe;
        }
        if (!m_pipeClient && request.password == nullptr) {
            m_steps.push_back("refused: not an ANSI password");
            return kRefusedPasswordNotAnsi;
        }
        TunnelRequest words = request;
        words.noAntispoof = m_pipeClient;
        words.passwordPipe = m_pipeClient ? request.passwordPipe : nullptr;
        TunnelWords tunnelWords;
        if (!ComposeTunnelWords(words, &tunnelWords))
            return kCrtE2BIG;
        const int32_t error = StartProgram(kTunnelProgram, tunnelWords.list, tunnelWords.count);
        *piped = m_pipeClient && error == kCrtNoError;
        if (error == kCrtNoError) {
            m_tunnelStarted = true;
            m_startedAt = m_clock;
            m_tunnelPort = request.localPort;
        }
        return error;
    }
    bool ClaimPort(int32_t port) override {
        m_claimLooks.push_back(port);
        return m_claimedElsewhere.count(port) == 0;
    }
    // The serving ends when the client has read, or has ended: then without a word of it.
    WaitEnd ServePassword(const char* password, uint32_t milliseconds) override {
        m_servedCopy = password;
        m_served = password;
        AfterTheStop("serve");
        m_steps.push_back(std::string("serve [") + password + "] " + std::to_string(milliseconds));
        const WaitEnd end = Pass(std::min(milliseconds, m_serveTakesMs), true);
        return end == kWaitTunnelEnded ? kWaitDone : end;
    }
    bool OfTunnel(uint32_t processId) override {
        return processId == kTunnelProcess || processId == kTunnelChild;
    }
    bool TunnelEnded(uint32_t* status) override {
        AfterTheStop("look at the tunnel");
        if (!Ended())
            return false;
        *status = m_exitStatus;
        return true;
    }
    int32_t StartProgram(const char* name, const char* const* words, int count) override {
        std::string step = std::string("start ") + name + ":";
        for (int i = 0; i < count; ++i)
            step += std::string(" [") + words[i] + "]";
        m_steps.push_back(step);
        if (std::string(name) == kViewerProgram)
            m_viewerAt = m_clock;
        return m_startResults.count(name) != 0 ? m_startResults[name] : kCrtNoError;
    }
    WaitEnd Wait(uint32_t milliseconds) override {
        CheckPasswordWiped();
        if (m_stopped) {
            // Recorded, and the time passes, so that a launch that waits on ends.
            AfterTheStop("wait");
            m_clock += milliseconds;
            return m_stop;
        }
        // The looks at the tunnel wait a little each: counted, not listed.
        if (!m_tunnelStarted || m_tunnelLooks == 0)
            m_steps.push_back("wait " + std::to_string(milliseconds));
        else
            m_pollWaits.push_back(milliseconds);
        return Pass(milliseconds, true);
    }
    void EndTunnel() override {
        CheckPasswordWiped();
        if (m_tunnelStarted)
            m_steps.push_back("end tunnel");
        m_endedByLauncher = true;
    }
    void BeginWaiting() override { m_steps.push_back("waiting"); }
    void EndWaiting() override {
        CheckPasswordWiped();
        m_steps.push_back("window back");
        m_backAt = m_clock;
    }
    bool TightVncSelected() override {
        CheckPasswordWiped();
        m_steps.push_back("family");
        return m_tight;
    }
    void RecordViewerFamily(bool tightVnc) override {
        m_steps.push_back(tightVnc ? "marker TightVNC" : "marker UltraVNC, RealVNC");
    }
    void ShowStartError(const char* message) override {
        CheckPasswordWiped();
        m_steps.push_back(std::string("box ") + message);
        m_boxAt = m_clock;
    }
    void EndProcess() override { m_steps.push_back("end"); }

    void Run(int32_t* sleepTime, int32_t* tightVnc, const char* address = "10.0.0.5",
             const char* port = "5901") {
        m_pressedAt = m_clock;
        m_outcome = RunOkCommand(this, this, this, address, port, sleepTime, tightVnc);
    }
    // When the viewer started, counted from the press; -1 when it did not.
    int64_t ViewerAfterPressMs() const { return AfterPress(m_viewerAt); }
    // The same for the message box, and for the window's return after a wait.
    int64_t BoxAfterPressMs() const { return AfterPress(m_boxAt); }
    int64_t BackAfterPressMs() const { return AfterPress(m_backAt); }

    uint32_t m_seconds = 0;
    std::string m_userName = "alice";
    std::string m_password = "secret";
    std::u16string m_passwordUnits; // in place of m_password, for what UTF-8 cannot say
    std::string m_passwordStarted;  // what the start got as the ANSI password
    std::string m_served;           // what the pipe was to serve
    std::string m_sleep = "1500";
    bool m_tight = true;
    std::map<std::string, int32_t> m_startResults;
    std::vector<std::string> m_steps;
    bool m_pipeClient = false;
    bool m_utf8CodePage = false;
    bool m_randomWorks = true;
    uint32_t m_clock = 5000; // any start; the handover's limit counts from the press
    uint32_t m_startTakesMs = 20;
    uint32_t m_serveTakesMs = 0;
    // The listeners: ports that others hold, and when the tunnel listens after its start.
    std::set<int32_t> m_heldPorts;
    std::set<int32_t> m_claimedElsewhere;
    bool m_tableUnreadable = false;
    bool m_tableUnseen = false;
    // Listeners of others on the tunnel's port that came after the draw, listed before the
    // tunnel's own; and for how long after the start the looks at the table fail.
    std::vector<uint32_t> m_othersOnTheTunnelsPort;
    uint32_t m_looksFailForMs = 0;
    // The user's stop: how, and when after the press (kNever: not at all).
    WaitEnd m_stop = kWaitCancelled;
    int32_t m_stopAfterMs = kNever;
    OkOutcome m_outcome = kOkOver;
    std::vector<int32_t> m_claimLooks;
    int32_t m_listensAfterMs = 0;
    uint32_t m_tunnelOwner = 0;
    int32_t m_endsAfterMs = kNever;
    uint32_t m_exitStatus = 1;
    std::vector<int32_t> m_drawLooks;
    int m_tunnelLooks = 0;
    std::vector<uint32_t> m_pollWaits;

private:
    int64_t AfterPress(int64_t at) const {
        return at < 0 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(at) - m_pressedAt);
    }
    // A step the launch takes after the user stopped it, listed once for each kind.
    void AfterTheStop(const std::string& what) {
        if (m_stopped && m_afterTheStop.insert(what).second)
            m_steps.push_back(what + " after the stop");
    }
    bool m_stopped = false;
    std::set<std::string> m_afterTheStop;
    int m_waitsOnTheEndedTunnel = 0;

    bool Ended() const { return m_tunnelStarted && (m_endedByLauncher || EndsBy(m_clock)); }
    bool EndsBy(uint32_t clock) const {
        return m_endsAfterMs != kNever &&
               clock - m_startedAt >= static_cast<uint32_t>(m_endsAfterMs);
    }
    // The clock moves on by milliseconds, or less: to the tunnel's end when the wait ends
    // with it, or to the user's stop.
    WaitEnd Pass(uint32_t milliseconds, bool endsWithTheTunnel) {
        uint32_t until = m_clock + milliseconds;
        WaitEnd end = kWaitDone;
        if (endsWithTheTunnel && m_tunnelStarted && EndsBy(until)) {
            const uint32_t endAt = m_startedAt + static_cast<uint32_t>(m_endsAfterMs);
            until = endAt > m_clock ? endAt : m_clock;
            end = kWaitTunnelEnded;
            // A wait on a tunnel that has ended returns at once; a launch that keeps waiting
            // on it spins, and its time passes all the same, so that it comes to an end.
            if (endAt <= m_clock && ++m_waitsOnTheEndedTunnel > 3)
                until = m_clock + milliseconds;
        }
        if (m_stopAfterMs != kNever) {
            const uint32_t stopAt = m_pressedAt + static_cast<uint32_t>(m_stopAfterMs);
            if (until >= stopAt) {
                until = stopAt > m_clock ? stopAt : m_clock;
                end = m_stop;
                m_stopped = true;
            }
        }
        m_clock = until;
        return end;
    }
    // The Ok command's buffer that held the password (the word after -pw), still in its
    // frame while it calls the steps after the start: it must hold no byte of it by then.
    void CheckPasswordWiped() {
        CheckWideWiped();
        if (m_servedCopy != nullptr) {
            for (size_t i = 0; i < m_served.size(); ++i) {
                if (m_servedCopy[i] != '\0') {
                    m_steps.push_back("served password left");
                    break;
                }
            }
            m_servedCopy = nullptr;
        }
        if (m_passwordCopy == nullptr)
            return;
        for (size_t i = 0; i < m_password.size() && i + 1 < kFieldReadSize; ++i) {
            if (m_passwordCopy[i] != '\0') {
                m_steps.push_back("password left: " + std::string(m_passwordCopy, i + 1));
                break;
            }
        }
        m_passwordCopy = nullptr;
    }
    const char* m_passwordCopy = nullptr;
    const char* m_servedCopy = nullptr;
    // The field's UTF-16 copy: wiped before anything starts.
    void CheckWideWiped() {
        if (m_typedCopy == nullptr)
            return;
        for (int i = 0; i < m_typedSize; ++i) {
            if (m_typedCopy[i] != 0) {
                m_steps.push_back("typed password left");
                break;
            }
        }
        m_typedCopy = nullptr;
    }
    const uint16_t* m_typedCopy = nullptr;
    int m_typedSize = 0;

    static std::string Utf8Of(const std::u16string& units) {
        std::string bytes;
        for (size_t i = 0; i < units.size(); ++i) {
            uint32_t code = units[i];
            if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size())
                code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
            if (code < 0x80) {
                bytes += static_cast<char>(code);
            } else if (code < 0x800) {
                bytes += static_cast<char>(0xC0 | code >> 6);
                bytes += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                bytes += static_cast<char>(0xE0 | code >> 12);
                bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                bytes += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                bytes += static_cast<char>(0xF0 | code >> 18);
                bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                bytes += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        return bytes;
    }
    static std::u16string Utf16Of(const std::string& utf8) {
        std::u16string units;
        for (size_t i = 0; i < utf8.size();) {
            const unsigned char lead = static_cast<unsigned char>(utf8[i]);
            const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
            uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k)
                code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += 1 + extra;
            if (code >= 0x10000) {
                units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                units += static_cast<char16_t>(code);
            }
        }
        return units;
    }

    // As GetWindowText: cut to size - 1 characters; the size is recorded.
    void Read(const char* field, const std::string& value, char* text, int size) {
        m_steps.push_back(std::string("read ") + field + " " + std::to_string(size));
        const size_t length = std::min(value.size(), static_cast<size_t>(size - 1));
        std::memcpy(text, value.data(), length);
        text[length] = '\0';
    }

    bool m_tunnelStarted = false;
    bool m_endedByLauncher = false;
    uint32_t m_startedAt = 0;
    int32_t m_tunnelPort = 0;
    uint32_t m_pressedAt = 0;
    int64_t m_viewerAt = -1;
    int64_t m_boxAt = -1;
    int64_t m_backAt = -1;
};

// Seed 0 draws the local port 6038.
const std::string kTunnelStart =
    "start plink: [plink] [-2] [alice@10.0.0.5] [-pw] [secret] [-L] [6038:10.0.0.5:5901]";

struct OkCase {
    const char* name;
    void (*arrange)(RecordingSteps*);
    std::vector<std::string> steps;
    int32_t sleepTime; // afterwards; -7 and 0 left as they were
    int32_t tightVnc;
};

const OkCase kCases[] = {
    {"TightVncLaunch",
     [](RecordingSteps*) {},
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "waiting", "wait 1500", "family", "marker TightVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:138]", "end"},
     1500,
     1},
    {"UltraRealLaunch",
     [](RecordingSteps* s) { s->m_tight = false; },
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "waiting", "wait 1500", "family", "marker UltraVNC, RealVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:6038]", "end"},
     1500,
     0},
    {"NoTunnelClient",
     [](RecordingSteps* s) { s->m_startResults["plink"] = kCrtENOENT; },
     {"time", "read user name 46", "read password 46", kTunnelStart,
      "box Error starting Plink: File or path is not found"},
     -7,
     -7},
    {"BatchWrapperRefused",
     [](RecordingSteps* s) { s->m_startResults["plink"] = kRefusedDoubleQuote; },
     {"time", "read user name 46", "read password 46", kTunnelStart,
      "box Error starting Plink: A batch file cannot receive a double quote (\") intact"},
     -7,
     -7},
    {"NoViewer",
     [](RecordingSteps* s) { s->m_startResults["vncviewer.exe"] = kCrtENOEXEC; },
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "waiting", "wait 1500", "family", "marker TightVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:138]", "end tunnel", "window back",
      "box Error starting VNC: Specified file is not executable or has invalid executable-file "
      "format"},
     1500,
     1},
    {"NoViewerAfterTheOtherFamily",
     [](RecordingSteps* s) {
         s->m_tight = false;
         s->m_startResults["vncviewer.exe"] = kCrtENOENT;
     },
     {"time", "read user name 46", "read password 46", kTunnelStart, "read sleep time 46",
      "waiting", "wait 1500", "family", "marker UltraVNC, RealVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:6038]", "end tunnel", "window back",
      "box Error starting VNC: File or path is not found"},
     1500,
     0},
    {"LaterSecondOtherPort",
     [](RecordingSteps* s) {
         s->m_seconds = 1;
         s->m_tight = false;
         s->m_sleep = "0";
     },
     {"time", "read user name 46", "read password 46",
      "start plink: [plink] [-2] [alice@10.0.0.5] [-pw] [secret] [-L] [6041:10.0.0.5:5901]",
      "read sleep time 46", "waiting", "wait 0", "family", "marker UltraVNC, RealVNC",
      "start vncviewer.exe: [vncviewer.exe] [localhost:6041]", "end"},
     0,
     0},
};

MORVANE_PRINTS_NAME(OkCase)

class OkSequence : public ::testing::TestWithParam<OkCase> {};

TEST_P(OkSequence, TakesItsStepsInOrder) {
    const OkCase& c = GetParam();
    RecordingSteps steps;
    c.arrange(&steps);
    int32_t sleepTime = -7;
    int32_t tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    EXPECT_EQ(steps.m_steps, c.steps);
    EXPECT_EQ(sleepTime, c.sleepTime);
    EXPECT_EQ(tightVnc, c.tightVnc);
    EXPECT_EQ(steps.m_outcome, kOkOver);
}

INSTANTIATE_TEST_SUITE_P(Cases, OkSequence, ::testing::ValuesIn(kCases), morvane_cases::ByName());

// The random bits 00 01 .. 0f name the pipe.
const std::string kPipeTunnelStart =
    "start plink: [plink] [-no-antispoof] [-2] [alice@10.0.0.5] [-pwfile] "
    "[\\\\.\\pipe\\morvane-000102030405060708090a0b0c0d0e0f] [-L] [6038:10.0.0.5:5901]";
const std::vector<std::string> kViewerSteps = {
    "family", "marker TightVNC", "start vncviewer.exe: [vncviewer.exe] [localhost:138]", "end"};

struct PipeCase {
    const char* name;
    std::string sleep;
    uint32_t startTakesMs;
    uint32_t serveTakesMs; // how long the client takes to read, or to end; more: never opens it
    std::vector<std::string> wait;
};

// The press is 20 ms before the serving starts, so the limit is 9980 ms from there.
const PipeCase kPipeCases[] = {
    {"ReadDuringTheSleep", "1500", 20, 200, {"serve [secret] 9980", "wait 1300"}},
    {"ReadAfterTheSleep", "1500", 20, 4000, {"serve [secret] 9980", "wait 0"}},
    {"SleepZeroStillServed", "0", 20, 300, {"serve [secret] 9980", "wait 0"}},
    {"NegativeSleepStillServed", "-20", 20, 300, {"serve [secret] 9980", "wait 0"}},
    {"ClientEndsWithoutReading", "1500", 20, 50, {"serve [secret] 9980", "wait 1450"}},
    {"NeverOpenedEndsAtTheLimit", "1500", 20, 100000, {"serve [secret] 9980", "wait 0"}},
    {"NeverOpenedSleepZero", "0", 20, 100000, {"serve [secret] 9980", "wait 0"}},
    {"LimitCountsFromThePress", "0", 2500, 100000, {"serve [secret] 7500", "wait 0"}},
    {"SlowStartLeavesNoLimit", "700", 12000, 100000, {"serve [secret] 700", "wait 0"}},
    {"LongSleepServesThroughout", "20000", 20, 100000, {"serve [secret] 20000", "wait 0"}},
    {"LongSleepReadEarly", "20000", 20, 100, {"serve [secret] 20000", "wait 19900"}},
};

MORVANE_PRINTS_NAME(PipeCase)

class PipedOkSequence : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipedOkSequence, ServesThePasswordDuringTheWait) {
    const PipeCase& c = GetParam();
    RecordingSteps steps;
    steps.m_pipeClient = true;
    steps.m_sleep = c.sleep;
    steps.m_startTakesMs = c.startTakesMs;
    steps.m_serveTakesMs = c.serveTakesMs;
    int32_t sleepTime = -7, tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    std::vector<std::string> expected = {"time",           "read user name 46",  "read password 46",
                                         kPipeTunnelStart, "read sleep time 46", "waiting"};
    expected.insert(expected.end(), c.wait.begin(), c.wait.end());
    expected.insert(expected.end(), kViewerSteps.begin(), kViewerSteps.end());
    EXPECT_EQ(steps.m_steps, expected);
    EXPECT_EQ(sleepTime, std::atoi(c.sleep.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipedOkSequence, ::testing::ValuesIn(kPipeCases),
                         morvane_cases::ByName());

// A pipe that cannot be made (its name exists already), no random bits for its name, or a
// client that does not start: the message, no serving, nothing else.
TEST(PipedOkSequence, APipeThatCannotBeMadeStopsTheLaunch) {
    const std::string kPipeBox =
        "box Error starting Plink: The pipe for the password cannot be made";
    struct Case {
        const char* name;
        bool randomWorks;
        int32_t startResult;
        std::vector<std::string> steps;
    } cases[] = {
        {"NameTaken",
         true,
         kRefusedPasswordPipe,
         {"time", "read user name 46", "read password 46", kPipeTunnelStart, kPipeBox}},
        {"NoRandomBits",
         false,
         kCrtNoError,
         {"time", "read user name 46", "read password 46", "refused: no pipe name", kPipeBox}},
        {"ClientDoesNotStart",
         true,
         kCrtENOEXEC,
         {"time", "read user name 46", "read password 46", kPipeTunnelStart,
          "box Error starting Plink: Specified file is not executable or has invalid "
          "executable-file format"}},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_pipeClient = true;
        steps.m_randomWorks = c.randomWorks;
        steps.m_startResults["plink"] = c.startResult;
        int32_t sleepTime = -7, tightVnc = -7;
        steps.Run(&sleepTime, &tightVnc);
        EXPECT_EQ(steps.m_steps, c.steps) << c.name;
        EXPECT_EQ(sleepTime, -7) << c.name;
        EXPECT_EQ(tightVnc, -7) << c.name;
    }
}

// A client that takes -pw gets no pipe and never waits for one, random bits or not.
TEST(OkSequence, WithoutRandomBitsAPasswordClientStillStarts) {
    RecordingSteps steps;
    steps.m_randomWorks = false;
    int32_t sleepTime = -7, tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    ASSERT_GE(steps.m_steps.size(), 7u);
    EXPECT_EQ(steps.m_steps[3], kTunnelStart);
    EXPECT_EQ(steps.m_steps[6], "wait 1500");
}

// The wait is the field's value; nothing at all for 0 or less.
TEST(OkSequence, WaitsTheSleepFieldsValue) {
    struct Case {
        std::string text;
        int32_t sleepTime;
        std::string wait;
    } cases[] = {
        {"1500", 1500, "wait 1500"},
        {"  1500ms", 1500, "wait 1500"},
        {"+20", 20, "wait 20"},
        {"0", 0, "wait 0"},
        {"-20", -20, "wait 0"},
        {"", 0, "wait 0"},
        {"abc", 0, "wait 0"},
        {"4294967297", 1, "wait 1"},
        {"2147483647", 2147483647, "wait 2147483647"},
        {"3000000000", -1294967296, "wait 0"},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_sleep = c.text;
        int32_t sleepTime = 3000;
        int32_t tightVnc = 0;
        steps.Run(&sleepTime, &tightVnc);
        EXPECT_EQ(sleepTime, c.sleepTime) << c.text;
        ASSERT_GE(steps.m_steps.size(), 7u);
        EXPECT_EQ(steps.m_steps[6], c.wait) << c.text;
    }
}

TEST(OkSequence, FieldsAreTakenTo45CharactersAndTheLoginIsWhole) {
    RecordingSteps steps;
    steps.m_userName = std::string(50, 'u');
    steps.m_password = std::string(50, 'p');
    int32_t sleepTime = 0, tightVnc = 0;
    steps.Run(&sleepTime, &tightVnc, "0x0a.0x00.0x00.1", "59011111111");
    ASSERT_GE(steps.m_steps.size(), 4u);
    EXPECT_EQ(steps.m_steps[3], "start plink: [plink] [-2] [" + std::string(45, 'u') +
                                    "@0x0a.0x00.0x00.1] [-pw] [" + std::string(45, 'p') +
                                    "] [-L] [6038:0x0a.0x00.0x00.1:59011111111]");
}

// The local port: a port that something listens on already, or that another launch has
// claimed, is drawn again, from the same generator (seed 0 draws 6038, 13719, 27238, 8437,
// 14855, 17797, 14365, 38285, 16450); the claim is asked only for a port without a listener,
// and alone decides when the table cannot be read. When every draw is held nothing is read
// or started.
TEST(OkSequence, APortWithAListenerOrAClaimIsDrawnAgain) {
    const std::string kNoPortBox = "box Error starting Plink: No free local port for the tunnel";
    const std::vector<int32_t> kEveryDraw = {6038, 13719, 27238, 8437, 14855, 17797, 14365, 38285};
    struct Case {
        const char* name;
        std::set<int32_t> held;
        std::set<int32_t> claimed; // by other launches
        bool unreadable;
        std::vector<int32_t> looks;
        std::vector<int32_t> claims; // the ports whose claim was asked for
        std::string forward;         // the tunnel's -L word, or the message when nothing starts
    } cases[] = {
        {"FirstFree", {}, {}, false, {6038}, {6038}, "6038:10.0.0.5:5901"},
        {"FirstHeld", {6038}, {}, false, {6038, 13719}, {13719}, "13719:10.0.0.5:5901"},
        {"SevenHeld",
         {6038, 13719, 27238, 8437, 14855, 17797, 14365},
         {},
         false,
         kEveryDraw,
         {38285},
         "38285:10.0.0.5:5901"},
        {"EveryDrawHeld",
         {kEveryDraw.begin(), kEveryDraw.end()},
         {},
         false,
         kEveryDraw,
         {},
         kNoPortBox},
        {"TableUnreadable", {6038}, {}, true, {6038}, {6038}, "6038:10.0.0.5:5901"},
        {"FirstClaimed", {}, {6038}, false, {6038, 13719}, {6038, 13719}, "13719:10.0.0.5:5901"},
        {"HeldAndClaimedMixed",
         {6038, 27238},
         {13719, 8437},
         false,
         {6038, 13719, 27238, 8437, 14855},
         {13719, 8437, 14855},
         "14855:10.0.0.5:5901"},
        {"EveryDrawClaimed",
         {},
         {kEveryDraw.begin(), kEveryDraw.end()},
         false,
         kEveryDraw,
         kEveryDraw,
         kNoPortBox},
        {"EveryDrawHeldOrClaimed",
         {6038, 27238, 14855, 14365},
         {13719, 8437, 17797, 38285},
         false,
         kEveryDraw,
         {13719, 8437, 17797, 38285},
         kNoPortBox},
        {"TableUnreadableClaimDecides",
         {6038},
         {6038},
         true,
         {6038, 13719},
         {6038, 13719},
         "13719:10.0.0.5:5901"},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_heldPorts = c.held;
        steps.m_claimedElsewhere = c.claimed;
        steps.m_tableUnreadable = c.unreadable;
        int32_t sleepTime = -7, tightVnc = -7;
        steps.Run(&sleepTime, &tightVnc);
        EXPECT_EQ(steps.m_drawLooks, c.looks) << c.name;
        EXPECT_EQ(steps.m_claimLooks, c.claims) << c.name;
        if (c.forward == kNoPortBox) {
            EXPECT_EQ(steps.m_steps, (std::vector<std::string>{"time", kNoPortBox})) << c.name;
            EXPECT_EQ(sleepTime, -7) << c.name;
            EXPECT_EQ(steps.m_outcome, kOkOver) << c.name;
            continue;
        }
        if (steps.m_steps.size() < 4) {
            ADD_FAILURE() << c.name << ": no tunnel started";
            continue;
        }
        EXPECT_EQ(steps.m_steps[3], "start plink: [plink] [-2] [alice@10.0.0.5] [-pw] [secret] "
                                    "[-L] [" +
                                        c.forward + "]")
            << c.name;
    }
}

// After the sleep time the viewer waits for the tunnel: a listener on the drawn port of the
// tunnel's process, of its child, or of an owner the system does not name, beside any other;
// a look at the table that fails sees nothing. Looked at every 20 ms, up to 30 s after the
// press; then the viewer starts all the same, unless only other programs listen there. A
// client that ends first, during the sleep or after it, is a message as soon as it has ended,
// and nothing more happens. The tunnel's start takes 20 ms, the client reads its password from
// the pipe in 300 ms.
const char kEndedBox[] =
    "box Error starting Plink: The tunnel ended before it was up (exit status 3)";
const char kForeignBox[] =
    "box Error starting Plink: Another program listens on the tunnel's local port";
const uint32_t kAlways = 0xFFFFFFFF;

struct TunnelCase {
    const char* name;
    std::string sleep;
    int32_t listensAfterMs; // after the tunnel's start, or kNever
    uint32_t owner;
    int32_t endsAfterMs;        // after the tunnel's start, or kNever
    int64_t viewerAfterPressMs; // -1: no viewer, and the message instead
    int64_t boxAfterPressMs;    // -1: no message
    const char* box = kEndedBox;
    // What else there is: a piped client, other listeners on the port, looks that fail.
    void (*arrange)(RecordingSteps*) = nullptr;
};

const TunnelCase kTunnelCases[] = {
    {"UpBeforeTheSleep", "1500", 500, 0, kNever, 1520, -1},
    {"UpAtTheSleep", "1500", 1500, 0, kNever, 1520, -1},
    {"UpAfterTheSleep", "1500", 4000, 0, kNever, 4020, -1},
    {"UpBetweenTwoLooks", "1500", 4010, 0, kNever, 4040, -1},
    {"UpAtOnceWithoutSleep", "0", 0, 0, kNever, 20, -1},
    {"NeverUpTheLimitFromThePress", "1500", kNever, 0, kNever, 30000, -1},
    {"NeverUpSleepBeyondTheLimit", "40000", kNever, 0, kNever, 40020, -1},
    {"ListenerOfTheTunnelsProcess", "1000", 3000, kTunnelProcess, kNever, 3020, -1},
    {"ListenerOfTheTunnelsChild", "1000", 3000, kTunnelChild, kNever, 3020, -1},
    {"ListenerOfAnotherProcessRefusedAtTheLimit", "1000", 3000, kOtherProcess, kNever, -1, 30000,
     kForeignBox},
    {"OnlyOtherProgramsAtTheLimit", "1000", kNever, 0, kNever, -1, 30000, kForeignBox,
     [](RecordingSteps* s) {
         s->m_othersOnTheTunnelsPort = {kOtherProcess, kOtherProcess + 1};
     }},
    {"OtherProgramSleepBeyondTheLimit", "40000", kNever, 0, kNever, -1, 40020, kForeignBox,
     [](RecordingSteps* s) { s->m_othersOnTheTunnelsPort = {kOtherProcess}; }},
    // Another program beside the tunnel may hold the address the viewer tries first: the
    // port is never trusted, and at the limit the launch says so.
    {"OtherProgramBesideTheTunnel", "1000", 3000, kTunnelProcess, kNever, -1, 30000, kForeignBox,
     [](RecordingSteps* s) { s->m_othersOnTheTunnelsPort = {kOtherProcess}; }},
    {"OtherProgramBesideAnUnnamedOwner", "1000", kNever, 0, kNever, -1, 30000, kForeignBox,
     [](RecordingSteps* s) {
         s->m_othersOnTheTunnelsPort = {kOtherProcess, 0};
     }},
    {"OtherProgramAndTheTunnelEnds", "1000", kNever, 0, 5000, -1, 5020, kEndedBox,
     [](RecordingSteps* s) { s->m_othersOnTheTunnelsPort = {kOtherProcess}; }},
    {"EndedBeforeTheSleepWasOver", "1500", kNever, 0, 700, -1, 720},
    {"EndedEarlyInALongSleep", "20000", kNever, 0, 50, -1, 70},
    {"EndedWhileWaited", "1500", kNever, 0, 2500, -1, 2520},
    {"EndedAfterListening", "1500", 500, 0, 2500, 1520, -1},
    {"PipedUpAfterTheHandover", "1000", 2500, 0, kNever, 2520, -1, kEndedBox,
     [](RecordingSteps* s) { s->m_pipeClient = true; }},
    {"PipedEndedDuringTheHandover", "1500", kNever, 0, 700, -1, 720, kEndedBox,
     [](RecordingSteps* s) {
         s->m_pipeClient = true;
         s->m_serveTakesMs = 100000;
     }},
    {"EndedThenLooksFail", "1500", kNever, 0, 700, -1, 720, kEndedBox,
     [](RecordingSteps* s) { s->m_looksFailForMs = kAlways; }},
    {"LooksFailThenTheTunnelIsSeen", "1500", 500, 0, kNever, 3020, -1, kEndedBox,
     [](RecordingSteps* s) { s->m_looksFailForMs = 3000; }},
    {"LooksFailUpToTheLimit", "1500", 500, 0, kNever, 30000, -1, kEndedBox,
     [](RecordingSteps* s) { s->m_looksFailForMs = kAlways; }},
};

MORVANE_PRINTS_NAME(TunnelCase)

class LiveTunnel : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(LiveTunnel, TheViewerStartsOnceTheTunnelListens) {
    const TunnelCase& c = GetParam();
    RecordingSteps steps;
    steps.m_sleep = c.sleep;
    steps.m_listensAfterMs = c.listensAfterMs;
    steps.m_tunnelOwner = c.owner;
    steps.m_endsAfterMs = c.endsAfterMs;
    steps.m_exitStatus = 3;
    steps.m_serveTakesMs = 300;
    if (c.arrange != nullptr)
        c.arrange(&steps);
    int32_t sleepTime = -7, tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    EXPECT_EQ(steps.ViewerAfterPressMs(), c.viewerAfterPressMs);
    EXPECT_EQ(steps.BoxAfterPressMs(), c.boxAfterPressMs);
    EXPECT_EQ(sleepTime, std::atoi(c.sleep.c_str()));
    EXPECT_EQ(steps.m_outcome, kOkOver);
    for (uint32_t wait : steps.m_pollWaits)
        EXPECT_LE(wait, kTunnelPollMs);
    const std::vector<std::string>& all = steps.m_steps;
    const auto marker = [](const std::string& step) { return step.rfind("marker", 0) == 0; };
    const std::string last = all.back();
    if (c.viewerAfterPressMs < 0) {
        EXPECT_EQ(last, c.box);
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
                  (std::vector<std::string>{"end tunnel", "window back", c.box}));
        EXPECT_EQ(tightVnc, -7);
        EXPECT_EQ(std::count(all.begin(), all.end(), "family"), 0);
        EXPECT_EQ(std::count_if(all.begin(), all.end(), marker), 0);
    } else {
        EXPECT_EQ(last, "end");
        EXPECT_EQ(tightVnc, 1);
        EXPECT_EQ(std::count(all.begin(), all.end(), "end tunnel"), 0);
        EXPECT_EQ(std::count_if(all.begin(), all.end(), marker), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveTunnel, ::testing::ValuesIn(kTunnelCases),
                         morvane_cases::ByName());

// Listeners that cannot be seen (no table) start the viewer after the sleep time, as if up.
TEST(LiveTunnel, UnseenListenersStartTheViewerAfterTheSleep) {
    RecordingSteps steps;
    steps.m_tableUnseen = true;
    steps.m_listensAfterMs = kNever;
    int32_t sleepTime = -7, tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    EXPECT_EQ(steps.ViewerAfterPressMs(), 1520);
    EXPECT_EQ(steps.m_steps.back(), "end");
}

// A client that has ended is never taken for a live tunnel, whatever the table shows: none at
// all, or a listener whose owner the system does not name (every one, under Wine). The sleep
// ends with the client, and the message follows at once.
TEST(LiveTunnel, AnEndedClientIsNeverUp) {
    struct Case {
        const char* name;
        bool unseen;
        int32_t listensAfterMs;
    } cases[] = {
        {"NoTable", true, kNever},
        {"AnUnnamedListener", false, 0},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_tableUnseen = c.unseen;
        steps.m_listensAfterMs = kNever;
        steps.m_endsAfterMs = 700;
        steps.m_exitStatus = 3;
        if (!c.unseen)
            steps.m_othersOnTheTunnelsPort = {0};
        int32_t sleepTime = -7, tightVnc = -7;
        steps.Run(&sleepTime, &tightVnc);
        EXPECT_EQ(steps.ViewerAfterPressMs(), -1) << c.name;
        EXPECT_EQ(steps.m_steps.back(), kEndedBox) << c.name;
        EXPECT_EQ(steps.BoxAfterPressMs(), 720) << c.name;
    }
}

// The user stops the launch (Cancel, or the window's close) during the sleep, during the
// password's handover to a piped client, after it, or while the viewer waits for the
// tunnel: the tunnel is ended and the window given back at once, and that is all: no field
// read, no marker, no viewer, no message, no look or wait after the stop, the password
// wiped. A stop cannot come before the tunnel's start: nothing waits before it.
struct StopCase {
    const char* name;
    OkOutcome outcome; // kOkCancelled: Cancel; kOkClosed: the close
    int32_t stopAfterMs;
    std::string sleep;
    int32_t serveTakesMs; // kNever: a client that takes the password on its command line
    bool otherListener;   // on the tunnel's port from its start on
    std::vector<std::string> waits;
};

const StopCase kStopCases[] = {
    {"CancelDuringTheSleep", kOkCancelled, 700, "1500", kNever, false, {"wait 1500"}},
    {"CloseDuringTheSleep", kOkClosed, 700, "1500", kNever, false, {"wait 1500"}},
    {"CancelDuringTheHandover", kOkCancelled, 3000, "1500", 100000, false, {"serve [secret] 9980"}},
    {"CloseDuringTheHandover", kOkClosed, 3000, "1500", 100000, false, {"serve [secret] 9980"}},
    {"CancelAfterTheHandover",
     kOkCancelled,
     3000,
     "5000",
     200,
     false,
     {"serve [secret] 9980", "wait 4800"}},
    {"CancelWhileWaitingForTheTunnel", kOkCancelled, 5000, "1500", kNever, false, {"wait 1500"}},
    {"CloseWhileWaitingForTheTunnel", kOkClosed, 5000, "1500", kNever, false, {"wait 1500"}},
    // Another program's listener would be a message at the limit.
    {"CloseJustBeforeTheLimit", kOkClosed, 29990, "1500", kNever, true, {"wait 1500"}},
    {"CancelInAPipedLongSleep",
     kOkCancelled,
     35000,
     "40000",
     300,
     true,
     {"serve [secret] 40000", "wait 39700"}},
};

MORVANE_PRINTS_NAME(StopCase)

class StoppedLaunch : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedLaunch, EndsTheTunnelAndNothingElseHappens) {
    const StopCase& c = GetParam();
    RecordingSteps steps;
    steps.m_stop = c.outcome == kOkClosed ? kWaitClosed : kWaitCancelled;
    steps.m_stopAfterMs = c.stopAfterMs;
    steps.m_pipeClient = c.serveTakesMs != kNever;
    steps.m_serveTakesMs = c.serveTakesMs != kNever ? static_cast<uint32_t>(c.serveTakesMs) : 0;
    steps.m_sleep = c.sleep;
    steps.m_listensAfterMs = kNever;
    if (c.otherListener)
        steps.m_othersOnTheTunnelsPort = {kOtherProcess};
    int32_t sleepTime = -7, tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    std::vector<std::string> expected = {"time",
                                         "read user name 46",
                                         "read password 46",
                                         steps.m_pipeClient ? kPipeTunnelStart : kTunnelStart,
                                         "read sleep time 46",
                                         "waiting"};
    expected.insert(expected.end(), c.waits.begin(), c.waits.end());
    expected.insert(expected.end(), {"end tunnel", "window back"});
    EXPECT_EQ(steps.m_steps, expected);
    EXPECT_EQ(steps.m_outcome, c.outcome);
    EXPECT_EQ(steps.BackAfterPressMs(), c.stopAfterMs);
    EXPECT_EQ(sleepTime, std::atoi(c.sleep.c_str()));
    EXPECT_EQ(tightVnc, -7);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedLaunch, ::testing::ValuesIn(kStopCases),
                         morvane_cases::ByName());

// A password in any language: the pipe gets the field's text as UTF-8, a client that takes
// the password on its command line gets it in the ANSI code page (here: the first 256
// characters), or the message when the code page cannot hold it; half a surrogate pair is a
// message before anything starts. Every copy is wiped: the UTF-16 one before the start, the
// ANSI one after it, the UTF-8 one once served.
TEST(OkSequence, APasswordInAnyLanguage) {
    const std::string kNotAnsi =
        "box Error starting Plink: This password cannot be passed on the command line of this "
        "plink; PuTTY's plink 0.77 or later takes it";
    const std::string kUnpaired =
        "box Error starting Plink: The password holds half of a character (an unpaired "
        "surrogate)";
    struct Case {
        const char* name;
        std::u16string typed;
        bool pipeClient;
        std::string served;  // the UTF-8 bytes the pipe gets, for a piped client
        std::string started; // the ANSI password of the start, "(none)", or "" when none began
        std::string last;    // the last step
    } cases[] = {
        {"AsciiPiped", u"plain 7", true, "plain 7", "plain 7", "end"},
        {"GermanPiped", u"Gr\u00fc\u00dfe 7", true,
         "Gr\xc3\xbc\xc3\x9f"
         "e 7",
         "Gr\xfc\xdf"
         "e 7",
         "end"},
        {"PolishPiped", u"\u0142\u00f3d\u017a", true,
         "\xc5\x82\xc3\xb3"
         "d\xc5\xba",
         "(none)", "end"},
        {"CyrillicPiped", u"\u043f\u0430\u0440\u043e\u043b\u044c", true,
         "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", "(none)", "end"},
        {"EmojiPiped", u"key \U0001F511", true, "key \xf0\x9f\x94\x91", "(none)", "end"},
        {"GermanOnTheCommandLine", u"Gr\u00fc\u00dfe 7", false, "",
         "Gr\xfc\xdf"
         "e 7",
         "end"},
        {"CyrillicOnTheCommandLine", u"\u043f\u0430\u0440\u043e\u043b\u044c", false, "", "(none)",
         kNotAnsi},
        {"LoneHighSurrogate", std::u16string(u"ab") + char16_t(0xD83D) + u"c", true, "", "",
         kUnpaired},
        {"LoneLowSurrogateOnTheCommandLine", std::u16string(u"ab") + char16_t(0xDD11), false, "",
         "", kUnpaired},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_passwordUnits = c.typed;
        steps.m_pipeClient = c.pipeClient;
        int32_t sleepTime = -7, tightVnc = -7;
        steps.Run(&sleepTime, &tightVnc);
        EXPECT_EQ(steps.m_served, c.served) << c.name;
        EXPECT_EQ(steps.m_passwordStarted, c.started) << c.name;
        EXPECT_EQ(steps.m_steps.back(), c.last) << c.name;
        for (const std::string& step : steps.m_steps)
            EXPECT_EQ(step.find("left"), std::string::npos) << c.name << ": " << step;
    }
}

// The field's 45 units are read whole; a pair cut by the read is dropped, not refused.
// On a Windows whose ANSI code page is UTF-8 a client that takes the password on its command
// line gets the field's 45 characters whole, three bytes each where they need three.
TEST(OkSequence, TheLongestPasswordInAUtf8CodePage) {
    RecordingSteps steps;
    steps.m_utf8CodePage = true;
    steps.m_passwordUnits = std::u16string(45, u'\u5bc6');
    int32_t sleepTime = -7, tightVnc = -7;
    steps.Run(&sleepTime, &tightVnc);
    std::string bytes;
    for (int i = 0; i < 45; ++i)
        bytes += "\xe5\xaf\x86";
    EXPECT_EQ(steps.m_passwordStarted, bytes);
    EXPECT_EQ(steps.m_steps.back(), "end");
}

TEST(OkSequence, TheLongestPasswordAndAPairAtTheLimit) {
    struct Case {
        const char* name;
        std::u16string typed;
        std::string served;
    } cases[] = {
        {"FortyFiveUmlauts", std::u16string(45, u'\u00fc'),
         [] {
             std::string bytes;
             for (int i = 0; i < 45; ++i)
                 bytes += "\xc3\xbc";
             return bytes;
         }()},
        {"FortyFiveCjk", std::u16string(45, u'\u5bc6'),
         [] {
             std::string bytes;
             for (int i = 0; i < 45; ++i)
                 bytes += "\xe5\xaf\x86";
             return bytes;
         }()},
        {"PairAcrossTheLimit", std::u16string(44, u'a') + u"\U0001F511", std::string(44, 'a')},
        {"PairJustWithin", std::u16string(43, u'a') + u"\U0001F511",
         std::string(43, 'a') + "\xf0\x9f\x94\x91"},
    };
    for (const Case& c : cases) {
        RecordingSteps steps;
        steps.m_passwordUnits = c.typed;
        steps.m_pipeClient = true;
        int32_t sleepTime = -7, tightVnc = -7;
        steps.Run(&sleepTime, &tightVnc);
        EXPECT_EQ(steps.m_served, c.served) << c.name;
        EXPECT_EQ(steps.m_steps.back(), "end") << c.name;
    }
}

} // namespace

#include "launch_scene.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace morvane_test {

namespace {

std::optional<std::string> Variable(const char* name) {
    std::vector<char> value(32768);
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
    return std::string(value.data(), length);
}

std::string Unescape(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        switch (text[++i]) {
        case 't':
            result += '\t';
            break;
        case 'r':
            result += '\r';
            break;
        case 'n':
            result += '\n';
            break;
        default:
            result += text[i];
        }
    }
    return result;
}

} // namespace

ScopedVariable::ScopedVariable(const char* name, const std::optional<std::string>& value)
    : m_name(name), m_saved(Variable(name)) {
    Set(value);
}

ScopedVariable::~ScopedVariable() {
    Set(m_saved);
}

void ScopedVariable::Set(const std::optional<std::string>& value) const {
    ::SetEnvironmentVariableA(m_name.c_str(), value ? value->c_str() : nullptr);
}

std::vector<std::string> ReceivedArguments(const StartRecord& record) {
    const size_t count = record.argv.size();
    if (count < 3 || record.argv[count - 2] != "-L")
        return record.argv;
    return std::vector<std::string>(record.argv.begin() + 1, record.argv.end() - 1);
}

const StartRecord* FindStart(const std::vector<StartRecord>& records, const std::string& name) {
    for (const StartRecord& record : records) {
        const std::string& module = record.module;
        if (module.size() >= name.size() &&
            ::lstrcmpiA(module.c_str() + module.size() - name.size(), name.c_str()) == 0)
            return &record;
    }
    return nullptr;
}

const StartRecord* FindStartNamed(const std::vector<StartRecord>& records,
                                  const std::string& programName) {
    for (const StartRecord& record : records) {
        if (!record.argv.empty() && record.argv[0] == programName)
            return &record;
    }
    return nullptr;
}

std::vector<LogFields> CompleteLogLines(const std::string& log) {
    std::vector<LogFields> result;
    std::istringstream lines(log.substr(0, log.rfind('\n') + 1));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        LogFields fields;
        size_t start = 0;
        while (start <= line.size()) {
            size_t end = line.find('\t', start);
            if (end == std::string::npos)
                end = line.size();
            const std::string field = line.substr(start, end - start);
            start = end + 1;
            const size_t equals = field.find('=');
            if (equals != std::string::npos)
                fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
        }
        result.push_back(fields);
    }
    return result;
}

std::vector<StartRecord> ParseStartRecords(const std::string& log) {
    std::vector<StartRecord> records;
    for (const LogFields& fields : CompleteLogLines(log)) {
        StartRecord record;
        for (const auto& [name, escaped] : fields) {
            const std::string value = Unescape(escaped);
            record.fields.emplace_back(name, value);
            if (name == "pid")
                record.pid = std::strtoul(value.c_str(), nullptr, 10);
            else if (name == "ppid")
                record.ppid = std::strtoul(value.c_str(), nullptr, 10);
            else if (name == "time")
                record.time = std::strtoull(value.c_str(), nullptr, 10);
            else if (name == "module")
                record.module = value;
            else if (name == "cwd")
                record.cwd = value;
            else if (name == "cmdline")
                record.cmdline = value;
            else if (name.rfind("argv", 0) == 0)
                record.argv.push_back(value);
        }
        records.push_back(record);
    }
    return records;
}

int32_t LocalPortForSecond(uint32_t seconds) {
    return LocalPortDraws(seconds, 1)[0];
}

std::vector<int32_t> LocalPortDraws(uint32_t seconds, int count) {
    std::vector<int32_t> ports;
    uint32_t state = seconds;
    for (int i = 0; i < count; ++i) {
        state = state * 214013u + 2531011u;
        ports.push_back(static_cast<int32_t>((state >> 16) & 0x7FFF) + 6000);
    }
    return ports;
}

std::vector<int32_t> LocalPortsBetween(uint32_t first, uint32_t last) {
    std::vector<int32_t> ports;
    for (uint32_t second = first; second <= last; ++second)
        ports.push_back(LocalPortForSecond(second));
    return ports;
}

std::vector<int32_t> LocalPortChoicesBetween(uint32_t first, uint32_t last) {
    std::vector<int32_t> ports;
    for (uint32_t second = first; second <= last; ++second) {
        for (int32_t port : LocalPortDraws(second))
            ports.push_back(port);
    }
    return ports;
}

std::vector<TunnelEvent> ParseTunnelEvents(const std::string& log) {
    std::vector<TunnelEvent> events;
    for (const LogFields& fields : CompleteLogLines(log)) {
        TunnelEvent event;
        for (const auto& [name, value] : fields) {
            if (name == "pid") {
                event.pid = std::strtoul(value.c_str(), nullptr, 10);
            } else if (name == "port") {
                event.port = std::atoi(value.c_str());
            } else if (name == "bind") {
                event.bindError = value;
            } else if (name == "listen") {
                if (value.rfind("error", 0) == 0) {
                    event.error = value;
                } else {
                    event.listened = true;
                    event.listenTime = std::strtoull(value.c_str(), nullptr, 10);
                }
            } else if (name == "ended") {
                event.ended = true;
                event.status = std::strtoul(value.c_str(), nullptr, 10);
            } else if (name == "time") {
                event.endTime = std::strtoull(value.c_str(), nullptr, 10);
            }
        }
        events.push_back(event);
    }
    return events;
}

std::optional<std::string> StartRecord::Field(const std::string& name) const {
    for (const auto& [fieldName, value] : fields) {
        if (fieldName == name)
            return value;
    }
    return std::nullopt;
}

std::string RecorderPath() {
    return ProgramPathFrom("MORVANE_STANDIN_RECORDER", "recorder.exe");
}

std::string Plink076Path() {
    return ProgramPathFrom("MORVANE_STANDIN_PLINK076", "plink076.exe");
}

std::string Plink078Path() {
    return ProgramPathFrom("MORVANE_STANDIN_PLINK078", "plink078.exe");
}

std::string Plink070Path() {
    return ProgramPathFrom("MORVANE_STANDIN_PLINK070", "plink070.exe");
}

std::string Plink071Path() {
    return ProgramPathFrom("MORVANE_STANDIN_PLINK071", "plink071.exe");
}

bool ProcessRunning(DWORD pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return false;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

std::string DescribeForeground() {
    HWND window = ::GetForegroundWindow();
    if (window == nullptr)
        return "no foreground window";
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    std::ostringstream text;
    text << "foreground " << window << " class " << ClassNameOf(window) << " title ["
         << TextOf(window) << "] process " << pid;
    return text.str();
}

LaunchScene::LaunchScene()
    : m_work(m_root.Sub("work")), m_log(m_root.File("starts.log")),
      m_tunnelLog(m_root.File("tunnels.log")), m_logVariable("MORVANE_STANDIN_LOG", m_log),
      m_tunnelLogVariable("MORVANE_STANDIN_LISTEN_LOG", m_tunnelLog),
      m_pathVariable("PATH", m_root.File("nowhere")) {}

LaunchScene::~LaunchScene() {
    // What the tunnels did, for a failure that may come from a tunnel that did not listen.
    if (::testing::Test::HasFailure()) {
        const std::string log =
            FileExists(m_tunnelLog) ? ReadWholeFile(m_tunnelLog) : std::string("(none)\n");
        std::printf("stand-in tunnels:\n%s", log.c_str());
    }
    // Before the variables are put back and the directory goes.
    Process().Kill();
    StopStandins();
}

std::string LaunchScene::Dir(const std::string& name) {
    const std::string path = m_root.File(name);
    if (!DirectoryExists(path) && !::CreateDirectoryA(path.c_str(), nullptr))
        ADD_FAILURE() << "cannot create " << path;
    return path;
}

void LaunchScene::PlaceStandin(const std::string& directory, const std::string& name) {
    const std::string target = directory + "\\" + name;
    if (!::CopyFileA(RecorderPath().c_str(), target.c_str(), FALSE))
        ADD_FAILURE() << "cannot copy the stand-in to " << target;
}

void LaunchScene::PlaceProgram(const std::string& directory, const std::string& name,
                               const std::string& source) {
    const std::string target = directory + "\\" + name;
    if (!::CopyFileA(source.c_str(), target.c_str(), FALSE))
        ADD_FAILURE() << "cannot copy " << source << " to " << target;
}

void LaunchScene::PlaceFile(const std::string& directory, const std::string& name,
                            const std::string& content) {
    WriteWholeFile(directory + "\\" + name, content);
}

void LaunchScene::SetSearchPath(const std::optional<std::string>& path) {
    m_pathVariable.Set(path);
}

void ExpectStartError(const LaunchScene& scene, HWND box, const std::string& text) {
    ASSERT_NE(box, nullptr) << "no message box";
    const MessageBoxInfo info = ReadMessageBox(box);
    EXPECT_EQ(info.caption, "Error");
    EXPECT_EQ(info.text, text);
    EXPECT_EQ(info.owner, scene.Frame());
    EXPECT_EQ(info.buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(info.hasIcon) << "the box shows an icon";
}

std::vector<StartRecord> LaunchScene::Records() const {
    return ParseStartRecords(FileExists(m_log) ? ReadWholeFile(m_log) : std::string());
}

std::vector<TunnelEvent> LaunchScene::TunnelEvents() const {
    return ParseTunnelEvents(FileExists(m_tunnelLog) ? ReadWholeFile(m_tunnelLog) : std::string());
}

bool LaunchScene::WaitForRecords(size_t count, DWORD timeoutMs) const {
    return WaitUntil([&] { return Records().size() >= count; }, timeoutMs);
}

std::vector<DWORD> LaunchScene::StandinProcesses() const {
    // Every process whose program lies in our directory is one of ours,
    // whether or not it has written its record yet.
    std::vector<DWORD> pids;
    const std::string prefix = m_root.Path() + "\\";
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32First(snapshot, &entry); more;
         more = ::Process32Next(snapshot, &entry)) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       entry.th32ProcessID);
        if (process == nullptr)
            continue;
        char image[MAX_PATH * 4] = {};
        DWORD size = sizeof image;
        const bool ours = ::QueryFullProcessImageNameA(process, 0, image, &size) &&
                          size > prefix.size() &&
                          ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, image,
                                           static_cast<int>(prefix.size()), prefix.c_str(),
                                           static_cast<int>(prefix.size())) == CSTR_EQUAL;
        if (ours && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            pids.push_back(entry.th32ProcessID);
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return pids;
}

namespace {

uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// When the process was created (FILETIME), or 0 when it cannot be told.
uint64_t CreationTime(HANDLE process) {
    FILETIME creation, end, kernel, user;
    return ::GetProcessTimes(process, &creation, &end, &kernel, &user) ? FileTimeValue(creation)
                                                                       : 0;
}

} // namespace

bool LaunchScene::WaitUntilNothingMoreStarts(DWORD timeoutMs, std::string* waitedFor) {
    waitedFor->clear();
    if (Launcher().Running()) {
        *waitedFor = "the launcher itself";
        return false;
    }
    const uint64_t launcherStart = CreationTime(Launcher().Handle());
    if (launcherStart == 0) {
        *waitedFor = "(the launcher's start time is not known)";
        return false;
    }
    return WaitUntil(
        [&] {
            if (!Records().empty() || !StandinProcesses().empty())
                return true;
            waitedFor->clear();
            for (DWORD pid : JobProcessIds()) {
                HANDLE process =
                    ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
                if (process == nullptr)
                    continue;
                char image[MAX_PATH * 4] = {};
                DWORD size = sizeof image;
                if (!::QueryFullProcessImageNameA(process, 0, image, &size))
                    image[0] = '\0';
                if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                    CreationTime(process) >= launcherStart)
                    *waitedFor += " [" + std::to_string(pid) + " " + image + "]";
                ::CloseHandle(process);
            }
            return waitedFor->empty();
        },
        timeoutMs);
}

void LaunchScene::StopStandins() {
    for (DWORD pid : StandinProcesses()) {
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (process == nullptr)
            continue;
        ::TerminateProcess(process, 0);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
    }
}

} // namespace morvane_test

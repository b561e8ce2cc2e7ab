#include "marker_spot.h"

#include <gtest/gtest.h>

namespace morvane_test {

namespace {

const char kContent[] = "left by someone\r\n";
const char kHeldContent[] = "held by another program";

} // namespace

const char* MarkerStateName(MarkerState state) {
    switch (state) {
    case MarkerState::Absent:
        return "absent";
    case MarkerState::Empty:
        return "empty";
    case MarkerState::Content:
        return "with content";
    case MarkerState::ReadOnlyEmpty:
        return "read-only, empty";
    case MarkerState::ReadOnlyContent:
        return "read-only, with content";
    case MarkerState::Directory:
        return "a directory";
    case MarkerState::Held:
        return "held open, nothing shared";
    case MarkerState::HeldSharing:
        return "held open, everything shared";
    }
    return "?";
}

bool IsReadOnly(MarkerState state) {
    return state == MarkerState::ReadOnlyEmpty || state == MarkerState::ReadOnlyContent;
}

bool IsHeld(MarkerState state) {
    return state == MarkerState::Held || state == MarkerState::HeldSharing;
}

bool ReadOnlyBinds() {
    TempDir dir;
    const std::string path = dir.File("probe");
    WriteWholeFile(path, "");
    SetReadOnly(path, true);
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    ::CloseHandle(file);
    return false;
}

void ClickChoices(const LauncherWindow& window, Clicks clicks) {
    switch (clicks) {
    case Clicks::None:
        break;
    case Clicks::UltraReal:
        Click(window.UltraRealChoice());
        break;
    case Clicks::Tight:
        Click(window.TightChoice());
        break;
    case Clicks::TightThenUltraReal:
        Click(window.TightChoice());
        Click(window.UltraRealChoice());
        break;
    case Clicks::UltraRealThenTight:
        Click(window.UltraRealChoice());
        Click(window.TightChoice());
        break;
    }
    window.Settle();
}

MarkerSpot::MarkerSpot(const std::string& directory) : m_path(directory + "\\defaults.cfg") {}

void MarkerSpot::Put(MarkerState state) {
    switch (state) {
    case MarkerState::Absent:
        return;
    case MarkerState::Directory:
        ASSERT_TRUE(::CreateDirectoryA(m_path.c_str(), nullptr)) << m_path;
        return;
    case MarkerState::Empty:
    case MarkerState::ReadOnlyEmpty:
        WriteWholeFile(m_path, "");
        break;
    case MarkerState::Content:
    case MarkerState::ReadOnlyContent:
        WriteWholeFile(m_path, kContent);
        break;
    case MarkerState::Held:
    case MarkerState::HeldSharing:
        WriteWholeFile(m_path, kHeldContent);
        m_held = ::CreateFileA(
            m_path.c_str(), GENERIC_READ,
            state == MarkerState::Held ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(m_held, INVALID_HANDLE_VALUE) << "cannot hold " << m_path;
        break;
    }
    if (IsReadOnly(state)) {
        ASSERT_TRUE(SetReadOnly(m_path, true));
    }
    m_written = LastWriteTime(m_path);
}

void MarkerSpot::Release() {
    if (m_held != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_held);
    m_held = INVALID_HANDLE_VALUE;
}

void MarkerSpot::Expect(MarkerState state) {
    SCOPED_TRACE(std::string("the marker should be ") + MarkerStateName(state));
    Release();
    switch (state) {
    case MarkerState::Absent:
        EXPECT_FALSE(PathExists(m_path));
        return;
    case MarkerState::Directory:
        EXPECT_TRUE(DirectoryExists(m_path));
        return;
    default:
        break;
    }
    ASSERT_TRUE(FileExists(m_path));
    const char* content = IsHeld(state) ? kHeldContent
                          : state == MarkerState::Empty || state == MarkerState::ReadOnlyEmpty
                              ? ""
                              : kContent;
    EXPECT_EQ(ReadWholeFile(m_path), content);
    const DWORD attributes = ::GetFileAttributesA(m_path.c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, IsReadOnly(state));
}

void MarkerSpot::ExpectUntouched(MarkerState state) {
    Expect(state);
    if (state == MarkerState::Absent || state == MarkerState::Directory)
        return;
    const FILETIME now = LastWriteTime(m_path);
    EXPECT_EQ(::CompareFileTime(&m_written, &now), 0) << "the marker was written";
}

} // namespace morvane_test

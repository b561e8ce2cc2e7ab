// The stage of the keyboard tests: a launcher in a directory with both stand-ins (so that a
// launch would end it), in front, with the focus in its user-name field, where it starts.
#pragma once

#include "launch_scene.h"

#include <gtest/gtest.h>

namespace morvane_test {

// The focus is the active window's: the launcher must be it.
inline bool BringToFront(HWND frame) {
    ::SetForegroundWindow(frame);
    return WaitUntil([&] { return ::GetForegroundWindow() == frame; }, 5000);
}

inline bool FocusBecomes(const LauncherWindow& window, HWND control) {
    return WaitUntil([&] { return FocusOf(window.Frame()) == control; }, 5000);
}

class KeyboardScene : public ::testing::Test {
protected:
    void SetUp() override {
        m_scene.PlaceStandin(m_scene.WorkDir(), "plink.exe");
        m_scene.PlaceStandin(m_scene.WorkDir(), "vncviewer.exe");
        ASSERT_TRUE(m_scene.Start("127.0.0.1 1"));
        ASSERT_TRUE(BringToFront(m_scene.Frame())) << DescribeForeground();
        ASSERT_TRUE(FocusBecomes(kUserName)) << "the user-name field has the focus at first";
    }

    bool FocusBecomes(HWND control) const { return morvane_test::FocusBecomes(m_scene, control); }
    bool FocusBecomes(int id) const { return FocusBecomes(m_scene.Control(id)); }

    // The keys launched: the launcher ended, and the tunnel got the name and the password.
    void ExpectLaunchedWith(const std::string& userName, const std::string& password) {
        EXPECT_EQ(m_scene.WaitForExit(), 0u) << m_scene.Describe();
        ASSERT_TRUE(m_scene.WaitForRecords(2));
        const std::vector<StartRecord> records = m_scene.Records();
        const StartRecord* tunnel = FindStartNamed(records, "plink");
        ASSERT_NE(tunnel, nullptr);
        ASSERT_EQ(tunnel->argv.size(), 7u);
        EXPECT_EQ(tunnel->argv[2], userName + "@127.0.0.1");
        EXPECT_EQ(tunnel->argv[4], password);
    }

    LaunchScene m_scene;
};

} // namespace morvane_test

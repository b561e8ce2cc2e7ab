#include "harness.h"

#include <gtest/gtest.h>

using namespace morvane_test;

TEST(StartUp, NoArgumentsShowsTooFewArguments) {
    TempDir dir;
    LaunchedProcess launcher = LaunchedProcess::Start(Quoted(LauncherPath()), dir.Path());
    HWND box = launcher.WaitForMessageBox();
    ASSERT_NE(box, nullptr);
    MessageBoxInfo info = ReadMessageBox(box);
    EXPECT_EQ(info.caption, "Error");
    EXPECT_EQ(info.text, "Too few Arguments");
    EXPECT_TRUE(PressOk(box));
    EXPECT_EQ(launcher.WaitForExit(), 0u);
}

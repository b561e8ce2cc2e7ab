// The launcher window carries the program's icon "MYICON" in its title bar (and so in the
// taskbar and the Alt+Tab list, which take it from the window's class). Under Wine a window
// class's icon cannot be read from another process, so the title bar is looked at as painted:
// the small icon, drawn here from the exe's own resources, must be found in it. Wine draws
// the title bar itself for the launcher (see harness.h); the test needs the screen to itself.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvane_test;

namespace {

// The icon drawn at the given size on a background of one colour.
Pixels DrawnIcon(HICON icon, int size, COLORREF background) {
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, size, size);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    HBRUSH brush = ::CreateSolidBrush(background);
    const RECT all = {0, 0, size, size};
    ::FillRect(memory, &all, brush);
    ::DeleteObject(brush);
    ::DrawIconEx(memory, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    Pixels picture = CapturePixels(memory, 0, 0, size, size);
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return picture;
}

struct Pixel {
    int x;
    int y;
    COLORREF colour;
};

// The pixels that the icon covers fully: the same whatever lies beneath.
std::vector<Pixel> OpaquePixels(HICON icon, int size) {
    const Pixels onBlack = DrawnIcon(icon, size, RGB(0, 0, 0));
    const Pixels onWhite = DrawnIcon(icon, size, RGB(255, 255, 255));
    std::vector<Pixel> pixels;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (onBlack.At(x, y) == onWhite.At(x, y))
                pixels.push_back({x, y, onBlack.At(x, y)});
        }
    }
    return pixels;
}

struct Match {
    int x = -1;
    int y = -1;
    size_t equal = 0;
};

// The place in the picture where most of the icon's pixels are found as they are.
Match BestMatch(const Pixels& picture, const std::vector<Pixel>& icon, int size) {
    Match best;
    for (int y = 0; y + size <= picture.height; ++y) {
        for (int x = 0; x + size <= picture.width; ++x) {
            size_t equal = 0;
            for (const Pixel& p : icon)
                equal += picture.At(x + p.x, y + p.y) == p.colour ? 1 : 0;
            if (equal > best.equal)
                best = {x, y, equal};
        }
    }
    return best;
}

// The program's small icon, read from the exe as the system reads it for a title bar.
HICON ProgramSmallIcon(int size) {
    HMODULE exe = ::LoadLibraryExA(LauncherPath().c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (exe == nullptr)
        return nullptr;
    HICON icon =
        static_cast<HICON>(::LoadImageA(exe, "MYICON", IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ::FreeLibrary(exe);
    return icon;
}

TEST(CaptionIcon, TitleBarShowsTheProgramIcon) {
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    HICON icon = ProgramSmallIcon(size);
    ASSERT_NE(icon, nullptr) << "no icon MYICON in " << LauncherPath();
    const std::vector<Pixel> expected = OpaquePixels(icon, size);
    ::DestroyIcon(icon);
    ASSERT_GT(expected.size(), static_cast<size_t>(size * size / 2)) << "a mostly clear icon";

    TempDir dir;
    LauncherWindow window;
    ASSERT_TRUE(window.Open("10.0.0.5:2", dir.Path()));
    HWND frame = window.Frame();
    ASSERT_TRUE(::IsWindowVisible(frame));
    window.Settle();
    ::RedrawWindow(frame, nullptr, nullptr,
                   RDW_FRAME | RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    window.Settle();

    // The title bar: the part of the frame above its client area.
    const RECT outer = WindowRectOf(frame);
    POINT clientOrigin = {0, 0};
    ::ClientToScreen(frame, &clientOrigin);
    const int titleHeight = clientOrigin.y - outer.top;
    ASSERT_GE(titleHeight, size) << "no title bar drawn: frame " << RectText(outer)
                                 << ", client at " << clientOrigin.x << "," << clientOrigin.y;
    HDC screen = ::GetDC(nullptr);
    const Pixels title =
        CapturePixels(screen, outer.left, outer.top, outer.right - outer.left, titleHeight);
    ::ReleaseDC(nullptr, screen);

    const Match match = BestMatch(title, expected, size);
    // Every pixel that the icon covers fully, where the icon is drawn.
    EXPECT_EQ(match.equal, expected.size())
        << "the program icon is not in the title bar: at best " << match.equal << " of "
        << expected.size() << " pixels, at " << match.x << "," << match.y;
    EXPECT_LT(match.x, (outer.right - outer.left) / 4) << "the icon stands at the left end";

    PostClose(frame);
    EXPECT_EQ(window.Process().WaitForExit(), 0u);
}

} // namespace

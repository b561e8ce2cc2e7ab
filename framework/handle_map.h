#pragma once
#include <windows.h>

class CWnd;

// Which framework object stands behind which window handle. The program has
// a frame and thirteen controls, so a small table searched in order serves.
namespace HandleMap {
bool Add(HWND hWnd, CWnd* wnd);
void Remove(HWND hWnd);
CWnd* Lookup(HWND hWnd);
} // namespace HandleMap

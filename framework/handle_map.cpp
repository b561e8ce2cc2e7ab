#include "handle_map.h"

namespace {
struct Slot {
    HWND hWnd;
    CWnd* wnd;
};
const int kSlots = 32;
Slot g_slots[kSlots];
} // namespace

bool HandleMap::Add(HWND hWnd, CWnd* wnd) {
    for (Slot& slot : g_slots) {
        if (slot.hWnd == nullptr) {
            slot.hWnd = hWnd;
            slot.wnd = wnd;
            return true;
        }
    }
    return false;
}

void HandleMap::Remove(HWND hWnd) {
    for (Slot& slot : g_slots) {
        if (slot.hWnd == hWnd) {
            slot.hWnd = nullptr;
            slot.wnd = nullptr;
        }
    }
}

CWnd* HandleMap::Lookup(HWND hWnd) {
    if (hWnd == nullptr)
        return nullptr;
    for (const Slot& slot : g_slots) {
        if (slot.hWnd == hWnd)
            return slot.wnd;
    }
    return nullptr;
}

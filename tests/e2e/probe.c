/* Looks at Morvane's windows from outside, for the end-to-end test and the demo: where the
 * launcher window's controls are on the screen (so that real mouse clicks and key presses can
 * be aimed at them), what they hold, and what a message box says. It only reads; all input
 * comes from real X events (xdotool).
 *
 *   probe.exe window TITLE_PREFIX TIMEOUT_MS [XID]
 *       waits for a visible top-level window whose title starts with TITLE_PREFIX and that is
 *       no message box, then prints
 *           window HWND X Y W H TITLE          (window rectangle on the screen)
 *           control ID CLASS X Y W H CHECK TEXT
 *           enabled 0|1
 *       one control line per child window, each followed by whether it takes input
 *       (IsWindowEnabled); X Y are screen coordinates, CHECK is BM_GETCHECK for buttons
 *       (else -), TEXT is "*" repeated for a password field's length.
 *   probe.exe msgbox TIMEOUT_MS [XID]
 *       waits for a visible message box (class #32770), then prints
 *           caption TEXT
 *           text TEXT                          (its Static child)
 *           button X Y W H TEXT                (each button, screen rectangle)
 * All programs of a Wine prefix share one window list, whatever X display they use: XID, the
 * X window that xdotool found on the caller's display, picks the one window that Wine shows
 * there (Wine keeps it in the window property __wine_x11_whole_window).
 * Exit status: 0 found, 1 not found within the timeout, 2 usage. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct search {
    const char* prefix; /* title prefix, or NULL for a message box */
    ULONG_PTR xid;      /* the X window it must be shown in, or 0 */
    HWND found;
};

static int is_class(HWND w, const char* name) {
    char cls[64];
    return GetClassNameA(w, cls, sizeof cls) > 0 && strcmp(cls, name) == 0;
}

static BOOL CALLBACK look(HWND w, LPARAM lp) {
    struct search* s = (struct search*)lp;
    char title[256];
    if (!IsWindowVisible(w))
        return TRUE;
    if (s->xid != 0 && (ULONG_PTR)GetPropA(w, "__wine_x11_whole_window") != s->xid)
        return TRUE;
    if (s->prefix == NULL) {
        if (is_class(w, "#32770")) {
            s->found = w;
            return FALSE;
        }
        return TRUE;
    }
    if (is_class(w, "#32770"))
        return TRUE;
    GetWindowTextA(w, title, sizeof title);
    if (strncmp(title, s->prefix, strlen(s->prefix)) == 0) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

static HWND wait_for(const char* prefix, DWORD timeout_ms, const char* xid) {
    DWORD t0 = GetTickCount();
    for (;;) {
        struct search s = {prefix, xid ? strtoul(xid, NULL, 0) : 0, NULL};
        EnumWindows(look, (LPARAM)&s);
        if (s.found)
            return s.found;
        if (GetTickCount() - t0 >= timeout_ms)
            return NULL;
        Sleep(20);
    }
}

/* Text of a window of another process, through WM_GETTEXT with a bounded wait. */
static void text_of(HWND w, char* buf, int size) {
    DWORD_PTR n = 0;
    buf[0] = '\0';
    if (!SendMessageTimeoutA(w, WM_GETTEXT, (WPARAM)size, (LPARAM)buf, SMTO_ABORTIFHUNG, 2000, &n))
        buf[0] = '\0';
    buf[size - 1] = '\0';
}

static void print_rect(HWND w) {
    RECT r;
    GetWindowRect(w, &r);
    printf("%ld %ld %ld %ld", r.left, r.top, r.right - r.left, r.bottom - r.top);
}

static BOOL CALLBACK print_control(HWND c, LPARAM lp) {
    char cls[64], text[256];
    (void)lp;
    GetClassNameA(c, cls, sizeof cls);
    text_of(c, text, sizeof text);
    printf("control %d %s ", GetDlgCtrlID(c), cls);
    print_rect(c);
    if (_stricmp(cls, "Button") == 0) {
        DWORD_PTR check = 0;
        SendMessageTimeoutA(c, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 2000, &check);
        printf(" %d ", (int)check);
    } else {
        printf(" - ");
    }
    if (GetWindowLongA(c, GWL_STYLE) & ES_PASSWORD && _stricmp(cls, "Edit") == 0) {
        size_t i, n = strlen(text);
        for (i = 0; i < n; ++i)
            putchar('*');
        putchar('\n');
    } else {
        printf("%s\n", text);
    }
    printf("enabled %d\n", IsWindowEnabled(c) ? 1 : 0);
    return TRUE;
}

static BOOL CALLBACK print_box_part(HWND c, LPARAM lp) {
    char cls[64], text[512];
    (void)lp;
    GetClassNameA(c, cls, sizeof cls);
    text_of(c, text, sizeof text);
    if (_stricmp(cls, "Static") == 0 && text[0] != '\0') {
        printf("text %s\n", text);
    } else if (_stricmp(cls, "Button") == 0) {
        printf("button ");
        print_rect(c);
        printf(" %s\n", text);
    }
    return TRUE;
}

int main(int argc, char** argv) {
    HWND w;
    char title[256];
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "window") == 0) {
        w = wait_for(argv[2], (DWORD)atol(argv[3]), argc == 5 ? argv[4] : NULL);
        if (!w)
            return 1;
        text_of(w, title, sizeof title);
        printf("window %lu ", (unsigned long)(ULONG_PTR)w);
        print_rect(w);
        printf(" %s\n", title);
        EnumChildWindows(w, print_control, 0);
        return 0;
    }
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "msgbox") == 0) {
        w = wait_for(NULL, (DWORD)atol(argv[2]), argc == 4 ? argv[3] : NULL);
        if (!w)
            return 1;
        text_of(w, title, sizeof title);
        printf("caption %s\n", title);
        EnumChildWindows(w, print_box_part, 0);
        return 0;
    }
    fprintf(stderr,
            "usage: probe.exe window TITLE_PREFIX TIMEOUT_MS [XID] | msgbox TIMEOUT_MS [XID]\n");
    return 2;
}

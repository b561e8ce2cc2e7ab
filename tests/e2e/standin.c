/* A stand-in for Morvane's last step, to check the e2e world under Wine: from the current
 * directory it starts .\plink.exe with the tunnel's command line, waits, starts
 * .\vncviewer.exe against the tunnel and exits 0 (1 when a start fails).
 * Usage: standin.exe USER PASSWORD LOCALPORT VNCPORT VIEWER_ARG SLEEP_MS */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static int start(const char* exe, char* cmdline) {
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessA(exe, cmdline, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 1;
}

/* Quotes WORD for a Windows command line: backslashes before a double quote (and before the
 * closing quote) are doubled, and the double quote itself is escaped. */
static void quote(char* out, size_t size, const char* word) {
    size_t n = 0, slashes;
    if (size < 3)
        return;
    out[n++] = '"';
    for (;; ++word) {
        slashes = 0;
        while (*word == '\\') {
            ++slashes;
            ++word;
        }
        if (*word == '\0' || *word == '"')
            slashes = slashes * 2 + (*word == '"');
        while (slashes-- > 0 && n + 2 < size)
            out[n++] = '\\';
        if (*word == '\0' || n + 2 >= size)
            break;
        out[n++] = *word;
    }
    out[n++] = '"';
    out[n] = '\0';
}

int main(int argc, char** argv) {
    char plink[1024], viewer[256], password[256];
    if (argc != 7)
        return 2;
    quote(password, sizeof password, argv[2]);
    snprintf(plink, sizeof plink, "plink -2 %s@127.0.0.1 -pw %s -L %s:127.0.0.1:%s", argv[1],
             password, argv[3], argv[4]);
    snprintf(viewer, sizeof viewer, "vncviewer.exe localhost:%s", argv[5]);
    if (!start(".\\plink.exe", plink))
        return 1;
    Sleep((DWORD)atoi(argv[6]));
    return start(".\\vncviewer.exe", viewer) ? 0 : 1;
}

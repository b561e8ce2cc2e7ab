/* Unix stand-in for plink.exe and vncviewer.exe in Morvane's benchmark, for the Debian case where
 * Wine starts the real Unix peers under those names. It writes "<its file name>.t" into the
 * current directory in the format of peer.c; having no creation time of its own, it gives the
 * moment its code began to run twice (FILETIME ticks, 100 ns since 1601, from CLOCK_REALTIME,
 * the clock Wine's system time comes from). Built natively: gcc -O2 -static. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    struct timespec now;
    unsigned long long ticks;
    char path[4096], name[4200];
    const char* base;
    ssize_t n;
    FILE* f;
    int i;
    clock_gettime(CLOCK_REALTIME, &now);
    ticks = ((unsigned long long)now.tv_sec + 11644473600ULL) * 10000000ULL +
            (unsigned long long)now.tv_nsec / 100;
    /* argv[0] is the first word of the Windows command line ("plink"), so the name comes from
     * the file itself */
    n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    base = strrchr(path, '/');
    base = base ? base + 1 : path;
    snprintf(name, sizeof name, "%s.t", base);
    f = fopen(name, "w");
    if (!f)
        return 1;
    fprintf(f, "%llu %llu\n", ticks, ticks);
    for (i = 1; i < argc; ++i)
        fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
    fprintf(f, "\n");
    fclose(f);
    return 0;
}

/* Unix stand-in for plink.exe and vncviewer.exe in Morvane's benchmark, for the Debian case where
 * Wine starts the real Unix peers under those names. It writes "<its file name>.t" into the
 * current directory in the format of peer.c; having no creation time of its own, it gives the
 * moment its code began to run twice (FILETIME ticks, 100 ns since 1601, from CLOCK_REALTIME,
 * the clock Wine's system time comes from). Started with "-L PORT:HOST:HOSTPORT" it then
 * listens on 127.0.0.1:PORT until "peer.stop" appears (20 s at most), as peer.c does. Built
 * natively: gcc -O2 -static. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Listens on 127.0.0.1:port until peer.stop appears or 20 s have passed. */
static void tunnel(int port) {
    struct sockaddr_in address;
    struct timespec pause = {0, 5000000};
    int i, s = socket(AF_INET, SOCK_STREAM, 0);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr*)&address, sizeof address) != 0 || listen(s, 16) != 0)
        return;
    for (i = 0; i < 4000 && access("peer.stop", F_OK) != 0; ++i)
        nanosleep(&pause, NULL);
    close(s);
}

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
    for (i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-L") == 0 && atoi(argv[i + 1]) > 0) {
            tunnel(atoi(argv[i + 1]));
            break;
        }
    }
    return 0;
}

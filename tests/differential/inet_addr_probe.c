/* Asks the platform's own inet_addr (ws2_32) about every text on standard
   input, one hex line each, and answers on standard output with the eight hex
   digits of the result as it lies in memory, a blank and the text's line.
   Like the launcher, it makes no Sockets start-up before the calls. */
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

static int Nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int main(void) {
    static char line[8192];
    static char text[4096];
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    while (fgets(line, sizeof line, stdin) != NULL) {
        size_t length = strcspn(line, "\r\n");
        size_t i;
        line[length] = '\0';
        if (length % 2 != 0 || length / 2 >= sizeof text)
            return 2;
        for (i = 0; i < length / 2; ++i) {
            int high = Nibble(line[2 * i]);
            int low = Nibble(line[2 * i + 1]);
            if (high < 0 || low < 0)
                return 2;
            text[i] = (char)(high * 16 + low);
        }
        text[length / 2] = '\0';
        printf("%08lx %s\n", (unsigned long)inet_addr(text), line);
    }
    return fflush(stdout) == 0 ? 0 : 2;
}

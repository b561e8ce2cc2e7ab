// The launcher's own tunnel command, with two words more, for the end-to-end password tables
// (test_plink_words.py): the words that the Ok command composes (launch/launch_commands.h)
// for USER@127.0.0.1 with the password read from a file, then "-batch" and the remote command
// "exit", started the way the launcher starts them (launch/program_starter_win.h: the search
// of the current directory and PATH, a program with the run-time's command line, a batch file
// through the system folder's command interpreter).
//
//   tunnel_words.exe PASSWORD_FILE USER LOCAL_PORT VNC_PORT
//
// The password file's bytes are the password, as typed (no line end). Prints "started" or the
// message the launcher would show ("Error starting Plink: ..."), and exits 0 or 3; 2 for a
// wrong use.
#include "app/bounded_text.h"
#include "launch/crt_errno.h"
#include "tunnel/tunnel_words.h"
#include "launch/program_starter_win.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: tunnel_words.exe PASSWORD_FILE USER LOCAL_PORT VNC_PORT\n");
        return 2;
    }
    char password[512];
    FILE* file = fopen(argv[1], "rb");
    if (file == nullptr) {
        fprintf(stderr, "tunnel_words: cannot read %s\n", argv[1]);
        return 2;
    }
    const size_t length = fread(password, 1, sizeof password - 1, file);
    fclose(file);
    password[length] = '\0';

    // The password on the command line (-pw), as every plink but a piped one gets it.
    const TunnelRequest request = {argv[2],       password, "127.0.0.1", argv[4],
                                   atoi(argv[3]), nullptr,  false};
    TunnelWords words;
    if (!ComposeTunnelWords(request, &words)) {
        fprintf(stderr, "tunnel_words: the words do not fit\n");
        return 2;
    }
    const int count = words.count + 2;
    const char* list[kTunnelMaxWords + 2];
    for (int i = 0; i < words.count; ++i)
        list[i] = words.list[i];
    list[words.count] = "-batch";
    list[words.count + 1] = "exit";

    const int32_t error = StartSearchedProgram(kTunnelProgram, list, count);
    if (error != kCrtNoError) {
        printf("Error starting Plink: %s\n", SpawnErrorMessage(error));
        return 3;
    }
    printf("started\n");
    return 0;
}

#pragma once
#include <stdint.h>

// The C run-time's error numbers (Microsoft's numbering, which the messages
// of a failed start are keyed by; not the host's errno values).
enum CrtErrno : int32_t {
    kCrtNoError = 0,
    kCrtENOENT = 2,
    kCrtE2BIG = 7,
    kCrtENOEXEC = 8,
    kCrtEBADF = 9,
    kCrtECHILD = 10,
    kCrtEAGAIN = 11,
    kCrtENOMEM = 12,
    kCrtEACCES = 13,
    kCrtEEXIST = 17,
    kCrtEXDEV = 18,
    kCrtEINVAL = 22,
    kCrtEMFILE = 24,
    kCrtENOSPC = 28,
    kCrtEPIPE = 32,
    kCrtENOTEMPTY = 41,
};

// The launcher's own reasons for not starting a found program, numbered apart
// from the run-time's: a word holds a character that the command interpreter
// cannot hand on unchanged (launch/batch_command_line.h), or the pipe for a
// client that reads its password from one cannot be made (its name exists
// already, or the system refused it), so that nothing is started; every local
// port drawn has a listener already, so that the tunnel would have none of its
// own; the tunnel's client ended before its tunnel listened; the password
// holds a character that the ANSI code page cannot hold, for a client that
// takes it on its command line, or half of a surrogate pair, which is no
// character at all; by the longest wait for the tunnel, only programs other
// than the tunnel's listen on its local port.
enum StartRefusal : int32_t {
    kRefusedDoubleQuote = 1001,
    kRefusedPercentSign = 1002,
    kRefusedLineBreak = 1003,
    kRefusedPasswordPipe = 1004,
    kRefusedNoFreePort = 1005,
    kTunnelEndedEarly = 1006,
    kRefusedPasswordNotAnsi = 1007,
    kRefusedPasswordUnpaired = 1008,
    kRefusedForeignListener = 1009,
};

// Translates a Windows system error code (GetLastError) into the run-time's
// error number, by the run-time's own table (its _dosmaperr).
int32_t CrtErrnoFromSystemError(uint32_t systemError);

// The text shown after "Error starting Plink: " or "Error starting VNC: ",
// for a run-time error number or a refusal.
const char* SpawnErrorMessage(int32_t crtErrno);

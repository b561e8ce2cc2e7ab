#include "crt_errno.h"

namespace {

// Every code and number of the table fits these widths: four bytes a row.
struct ErrorMapping {
    uint16_t systemError;
    uint8_t crtErrno;
};

// The Microsoft C run-time's translation table of system error codes, as
// documented with its _dosmaperr: the named codes from winerror.h on the left.
const ErrorMapping kErrorTable[] = {
    {1, kCrtEINVAL},      // ERROR_INVALID_FUNCTION
    {2, kCrtENOENT},      // ERROR_FILE_NOT_FOUND
    {3, kCrtENOENT},      // ERROR_PATH_NOT_FOUND
    {4, kCrtEMFILE},      // ERROR_TOO_MANY_OPEN_FILES
    {5, kCrtEACCES},      // ERROR_ACCESS_DENIED
    {6, kCrtEBADF},       // ERROR_INVALID_HANDLE
    {7, kCrtENOMEM},      // ERROR_ARENA_TRASHED
    {8, kCrtENOMEM},      // ERROR_NOT_ENOUGH_MEMORY
    {9, kCrtENOMEM},      // ERROR_INVALID_BLOCK
    {10, kCrtE2BIG},      // ERROR_BAD_ENVIRONMENT
    {11, kCrtENOEXEC},    // ERROR_BAD_FORMAT
    {12, kCrtEINVAL},     // ERROR_INVALID_ACCESS
    {13, kCrtEINVAL},     // ERROR_INVALID_DATA
    {15, kCrtENOENT},     // ERROR_INVALID_DRIVE
    {16, kCrtEACCES},     // ERROR_CURRENT_DIRECTORY
    {17, kCrtEXDEV},      // ERROR_NOT_SAME_DEVICE
    {18, kCrtENOENT},     // ERROR_NO_MORE_FILES
    {33, kCrtEACCES},     // ERROR_LOCK_VIOLATION
    {53, kCrtENOENT},     // ERROR_BAD_NETPATH
    {65, kCrtEACCES},     // ERROR_NETWORK_ACCESS_DENIED
    {67, kCrtENOENT},     // ERROR_BAD_NET_NAME
    {80, kCrtEEXIST},     // ERROR_FILE_EXISTS
    {82, kCrtEACCES},     // ERROR_CANNOT_MAKE
    {83, kCrtEACCES},     // ERROR_FAIL_I24
    {87, kCrtEINVAL},     // ERROR_INVALID_PARAMETER
    {89, kCrtEAGAIN},     // ERROR_NO_PROC_SLOTS
    {108, kCrtEACCES},    // ERROR_DRIVE_LOCKED
    {109, kCrtEPIPE},     // ERROR_BROKEN_PIPE
    {112, kCrtENOSPC},    // ERROR_DISK_FULL
    {114, kCrtEBADF},     // ERROR_INVALID_TARGET_HANDLE
    {128, kCrtECHILD},    // ERROR_WAIT_NO_CHILDREN
    {129, kCrtECHILD},    // ERROR_CHILD_NOT_COMPLETE
    {130, kCrtEBADF},     // ERROR_DIRECT_ACCESS_HANDLE
    {131, kCrtEINVAL},    // ERROR_NEGATIVE_SEEK
    {132, kCrtEACCES},    // ERROR_SEEK_ON_DEVICE
    {145, kCrtENOTEMPTY}, // ERROR_DIR_NOT_EMPTY
    {158, kCrtEACCES},    // ERROR_NOT_LOCKED
    {161, kCrtENOENT},    // ERROR_BAD_PATHNAME
    {164, kCrtEAGAIN},    // ERROR_MAX_THRDS_REACHED
    {167, kCrtEACCES},    // ERROR_LOCK_FAILED
    {183, kCrtEEXIST},    // ERROR_ALREADY_EXISTS
    {206, kCrtENOENT},    // ERROR_FILENAME_EXCED_RANGE
    {215, kCrtEAGAIN},    // ERROR_NESTING_NOT_ALLOWED
    {1816, kCrtENOMEM},   // ERROR_NOT_ENOUGH_QUOTA
};

} // namespace

int32_t CrtErrnoFromSystemError(uint32_t systemError) {
    for (const ErrorMapping& mapping : kErrorTable) {
        if (mapping.systemError == systemError)
            return mapping.crtErrno;
    }
    // ERROR_WRITE_PROTECT .. ERROR_SHARING_BUFFER_EXCEEDED
    if (systemError >= 19 && systemError <= 36)
        return kCrtEACCES;
    // ERROR_INVALID_STARTING_CODESEG .. ERROR_INFLOOP_IN_RELOC_CHAIN, which
    // includes ERROR_BAD_EXE_FORMAT (193)
    if (systemError >= 188 && systemError <= 202)
        return kCrtENOEXEC;
    return kCrtEINVAL;
}

const char* SpawnErrorMessage(int32_t crtErrno) {
    switch (crtErrno) {
    case kCrtENOENT:
        return "File or path is not found";
    case kCrtE2BIG:
        return "Argument list exceeds 1024 bytes";
    case kCrtENOEXEC:
        return "Specified file is not executable or has invalid executable-file format";
    case kCrtENOMEM:
        return "Not enough memory is available to execute new process";
    case kCrtEINVAL:
        return "mode argument is invalid";
    case kRefusedDoubleQuote:
        return "A batch file cannot receive a double quote (\") intact";
    case kRefusedPercentSign:
        return "A batch file cannot receive a percent sign (%) intact";
    case kRefusedLineBreak:
        return "A batch file cannot receive a line break intact";
    case kRefusedPasswordPipe:
        return "The pipe for the password cannot be made";
    case kRefusedNoFreePort:
        return "No free local port for the tunnel";
    case kTunnelEndedEarly:
        return "The tunnel ended before it was up";
    case kRefusedPasswordNotAnsi:
        return "This password cannot be passed on the command line of this plink; PuTTY's plink "
               "0.77 or later takes it";
    case kRefusedPasswordUnpaired:
        return "The password holds half of a character (an unpaired surrogate)";
    case kRefusedForeignListener:
        return "Another program listens on the tunnel's local port";
    default:
        return "Error Unknown";
    }
}

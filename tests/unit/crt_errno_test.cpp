#include "launch/crt_errno.h"

#include <gtest/gtest.h>

TEST(CrtErrno, SystemErrorsMapAsTheRunTimeMapsThem) {
    struct Case {
        uint32_t systemError;
        int32_t crtErrno;
    } cases[] = {
        {2, kCrtENOENT},    {3, kCrtENOENT},    {5, kCrtEACCES},    {8, kCrtENOMEM},
        {10, kCrtE2BIG},    {11, kCrtENOEXEC},  {87, kCrtEINVAL},   {193, kCrtENOEXEC},
        {188, kCrtENOEXEC}, {202, kCrtENOEXEC}, {203, kCrtEINVAL},  {19, kCrtEACCES},
        {32, kCrtEACCES},   {36, kCrtEACCES},   {37, kCrtEINVAL},   {206, kCrtENOENT},
        {1816, kCrtENOMEM}, {0, kCrtEINVAL},    {1450, kCrtEINVAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CrtErrnoFromSystemError(c.systemError), c.crtErrno) << c.systemError;
}

TEST(CrtErrno, EveryNumberHasItsMessage) {
    struct Case {
        int32_t crtErrno;
        const char* text;
    } cases[] = {
        {2, "File or path is not found"},
        {7, "Argument list exceeds 1024 bytes"},
        {8, "Specified file is not executable or has invalid executable-file format"},
        {12, "Not enough memory is available to execute new process"},
        {22, "mode argument is invalid"},
        {13, "Error Unknown"},
        {0, "Error Unknown"},
        {-1, "Error Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(SpawnErrorMessage(c.crtErrno), c.text) << c.crtErrno;
}

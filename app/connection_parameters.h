#pragma once
#include <stddef.h>
#include <stdint.h>

// Field sizes of the connection parameters; they are what the window shows and
// what the tunnel command line carries, so they are behaviour, not tuning.
const size_t kAddressFieldSize = 20; // at most 16 characters are ever kept
const size_t kAddressMaxLength = 16;
const size_t kPortFieldSize = 12;  // at most 11 characters and the NUL
const size_t kSleepTextSize = 100; // at most 99 characters and the NUL
const size_t kMessageTextSize = 100;
const int32_t kDefaultSleepTime = 3000;

enum class CommandLineVerdict { Accepted, TooFewArguments, InvalidAddress, InvalidPort };

// What reading the tail yields before the viewer marker is consulted: the
// address and port text (both final once accepted), the sleep-time text that
// is settled afterwards, and the failure message of a rejected tail.
struct CommandLineReading {
    char address[kAddressFieldSize];
    char port[kPortFieldSize];
    char sleepText[kSleepTextSize];
    char message[kMessageTextSize];
};

// Reads the tail of count characters: address (cut at 16 characters), an
// optional ":port", an optional blank and sleep-time text; then checks the
// address and the port and applies the display-number rule. A port text that
// does not fit its field, before or after that rule, is rejected as invalid.
CommandLineVerdict ReadCommandLine(int32_t count, const char* tail, CommandLineReading* reading);

// The sleep time the window starts with: the text's value when above 0,
// otherwise the default.
int32_t SettleSleepTime(const char* sleepText);

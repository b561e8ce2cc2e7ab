#include "app/connection_parameters.h"
#include "command_tails.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using morvane_cases::CommandTailCase;
using morvane_cases::TailVerdict;

const CommandLineVerdict kOk = CommandLineVerdict::Accepted;
const CommandLineVerdict kTooFew = CommandLineVerdict::TooFewArguments;
const CommandLineVerdict kBadPort = CommandLineVerdict::InvalidPort;

CommandLineVerdict VerdictOf(TailVerdict verdict) {
    switch (verdict) {
    case TailVerdict::Window:
        return kOk;
    case TailVerdict::TooFewArguments:
        return kTooFew;
    case TailVerdict::InvalidAddress:
        return CommandLineVerdict::InvalidAddress;
    case TailVerdict::InvalidPort:
        return kBadPort;
    }
    return kOk;
}

} // namespace

// The tails of the shared table (tests/cases/command_tails.h), which the Windows-side tests
// start the real launcher with.
TEST(CommandLine, ReadsEveryTailAsTheLauncherMust) {
    for (const CommandTailCase& c : morvane_cases::CommandTails()) {
        CommandLineReading reading;
        std::memset(&reading, 'x', sizeof reading);
        const CommandLineVerdict verdict =
            ReadCommandLine(static_cast<int32_t>(c.tail.size()), c.tail.c_str(), &reading);
        SCOPED_TRACE(std::string(c.name) + ", tail: \"" + c.tail + "\"");
        EXPECT_EQ(verdict, VerdictOf(c.verdict));
        EXPECT_EQ(reading.address, c.address);
        if (verdict == kOk) {
            EXPECT_EQ(reading.port, c.port);
            EXPECT_EQ(SettleSleepTime(reading.sleepText), c.sleepTime);
            EXPECT_STREQ(reading.message, "");
        } else {
            EXPECT_EQ(reading.message, c.message);
        }
    }
}

TEST(CommandLine, CountDecidesTooFewArguments) {
    CommandLineReading reading;
    EXPECT_EQ(ReadCommandLine(0, "10.0.0.1", &reading), kTooFew);
    EXPECT_EQ(ReadCommandLine(-5, "10.0.0.1", &reading), kTooFew);
    EXPECT_STREQ(reading.message, "Too few Arguments");
}

TEST(CommandLine, OverlongTextsNeverOverrunTheirBuffers) {
    const std::string port(5000, '9');
    const std::string tail = "10.0.0.1:" + port + " " + std::string(5000, '1');
    CommandLineReading reading;
    EXPECT_EQ(ReadCommandLine(static_cast<int32_t>(tail.size()), tail.c_str(), &reading), kBadPort);
    EXPECT_EQ(std::strlen(reading.message), sizeof reading.message - 1);
    EXPECT_EQ(std::string(reading.message), ("Invalid port number " + port).substr(0, 99));
    EXPECT_EQ(std::strlen(reading.sleepText), 99u);
}

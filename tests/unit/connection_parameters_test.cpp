#include "app/connection_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Case {
    std::string tail;
    CommandLineVerdict verdict;
    const char* address;
    const char* port;
    int32_t sleepTime; // for an accepted tail
    const char* message;
};

const CommandLineVerdict kOk = CommandLineVerdict::Accepted;
const CommandLineVerdict kTooFew = CommandLineVerdict::TooFewArguments;
const CommandLineVerdict kBadAddress = CommandLineVerdict::InvalidAddress;
const CommandLineVerdict kBadPort = CommandLineVerdict::InvalidPort;

const Case kCases[] = {
    {"", kTooFew, "", "", 0, "Too few Arguments"},
    {"10.0.0.1", kOk, "10.0.0.1", "5901", 3000, ""},
    {"10.0.0.1:5900", kOk, "10.0.0.1", "5900", 3000, ""},
    {"10.0.0.1:7", kOk, "10.0.0.1", "5907", 3000, ""},
    {"10.0.0.1:09", kOk, "10.0.0.1", "59009", 3000, ""},
    {"10.0.0.1:5x", kOk, "10.0.0.1", "5905x", 3000, ""},
    {"10.0.0.1:+3", kOk, "10.0.0.1", "590+3", 3000, ""},
    {"10.0.0.1:10", kOk, "10.0.0.1", "10", 3000, ""},
    {"10.0.0.1:70000", kOk, "10.0.0.1", "70000", 3000, ""},
    {"10.0.0.1:5900x", kOk, "10.0.0.1", "5900x", 3000, ""},
    {"10.0.0.1:5900:1", kOk, "10.0.0.1", "5900:1", 3000, ""},
    {"10.0.0.1:5900\t250", kOk, "10.0.0.1", "5900\t250", 3000, ""},
    {"10.0.0.1:", kBadPort, "10.0.0.1", "", 0, "Invalid port number "},
    {"10.0.0.1: 500", kBadPort, "10.0.0.1", "", 0, "Invalid port number "},
    {"10.0.0.1:0", kBadPort, "10.0.0.1", "", 0, "Invalid port number 0"},
    {"10.0.0.1:-1", kBadPort, "10.0.0.1", "", 0, "Invalid port number -1"},
    {"10.0.0.1:abc", kBadPort, "10.0.0.1", "", 0, "Invalid port number abc"},
    {"10.0.0.1 500", kOk, "10.0.0.1", "5901", 500, ""},
    {"10.0.0.1:5900 250", kOk, "10.0.0.1", "5900", 250, ""},
    {"10.0.0.1:5900  250", kOk, "10.0.0.1", "5900", 250, ""},
    {"10.0.0.1:5900 250 x", kOk, "10.0.0.1", "5900", 250, ""},
    {"10.0.0.1:5900 abc", kOk, "10.0.0.1", "5900", 3000, ""},
    {"10.0.0.1:5900 0", kOk, "10.0.0.1", "5900", 3000, ""},
    {"10.0.0.1:5900 -20", kOk, "10.0.0.1", "5900", 3000, ""},
    {"10.0.0.1:5900 4294967297", kOk, "10.0.0.1", "5900", 1, ""},
    {"10.0.0.1:5900 3000000000", kOk, "10.0.0.1", "5900", 3000, ""},
    {"10.0.0.1 0500", kOk, "10.0.0.1", "5901", 500, ""},
    {"10.0.0.1 ", kOk, "10.0.0.1", "5901", 3000, ""},
    {"10.0.0.1 :5900", kOk, "10.0.0.1", "5901", 3000, ""},
    {"255.255.255.255", kBadAddress, "255.255.255.255", "", 0,
     "Invalid IP address 255.255.255.255"},
    {"4294967295", kBadAddress, "4294967295", "", 0, "Invalid IP address 4294967295"},
    {"0xff.255.255.255", kBadAddress, "0xff.255.255.255", "", 0,
     "Invalid IP address 0xff.255.255.255"},
    {"10.0.0.256", kBadAddress, "10.0.0.256", "", 0, "Invalid IP address 10.0.0.256"},
    {"localhost:5900", kBadAddress, "localhost", "", 0, "Invalid IP address localhost"},
    {":5900", kBadAddress, "", "", 0, "Invalid IP address "},
    {"abc:0", kBadAddress, "abc", "", 0, "Invalid IP address abc"},
    {"10.1", kOk, "10.1", "5901", 3000, ""},
    // A tab ends the address for the check, yet the text stays as typed.
    {"10.0.0.1\t250", kOk, "10.0.0.1\t250", "5901", 3000, ""},
    {"0x0a.0.0.1:5900", kOk, "0x0a.0.0.1", "5900", 3000, ""},
    {"10.10.10.10.10.10.10", kBadAddress, "10.10.10.10.10.1", "", 0,
     "Invalid IP address 10.10.10.10.10.1"},
    {"0x0a.0x00.0x00.1:5900", kOk, "0x0a.0x00.0x00.1", "5900", 3000, ""},
    {"0x0a.0x00.0x00.01:5900 250", kOk, "0x0a.0x00.0x00.0", "5901", 3000, ""},
    // The 17th character of a cut address still separates when it is ':' or a blank.
    {"0x0a.0x00.0x00.0:5900 250", kOk, "0x0a.0x00.0x00.0", "5900", 250, ""},
    {"0x0a.0x00.0x00.0 250", kOk, "0x0a.0x00.0x00.0", "5901", 250, ""},
    // Port texts that do not fit the 11-character field are refused as they were given.
    {"10.0.0.1:00000005901", kOk, "10.0.0.1", "00000005901", 3000, ""},
    {"10.0.0.1:12345678901", kBadPort, "10.0.0.1", "", 0, "Invalid port number 12345678901"},
    {"10.0.0.1:123456789012", kBadPort, "10.0.0.1", "", 0, "Invalid port number 123456789012"},
    {"10.0.0.1:00000001", kOk, "10.0.0.1", "59000000001", 3000, ""},
    {"10.0.0.1:000000001", kBadPort, "10.0.0.1", "", 0, "Invalid port number 000000001"},
    // A sleep-time text is kept to its first 99 characters.
    {"10.0.0.1 " + std::string(98, ' ') + "7", kOk, "10.0.0.1", "5901", 7, ""},
    {"10.0.0.1 " + std::string(99, ' ') + "7", kOk, "10.0.0.1", "5901", 3000, ""},
    {"10.0.0.1 " + std::string(97, '0') + "12345", kOk, "10.0.0.1", "5901", 12, ""},
};

} // namespace

TEST(CommandLine, ReadsEveryTailAsTheLauncherMust) {
    for (const Case& c : kCases) {
        CommandLineReading reading;
        std::memset(&reading, 'x', sizeof reading);
        const CommandLineVerdict verdict =
            ReadCommandLine(static_cast<int32_t>(c.tail.size()), c.tail.c_str(), &reading);
        SCOPED_TRACE("tail: \"" + c.tail + "\"");
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_STREQ(reading.address, c.address);
        if (verdict == kOk) {
            EXPECT_STREQ(reading.port, c.port);
            EXPECT_EQ(SettleSleepTime(reading.sleepText), c.sleepTime);
            EXPECT_STREQ(reading.message, "");
        } else {
            EXPECT_STREQ(reading.message, c.message);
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

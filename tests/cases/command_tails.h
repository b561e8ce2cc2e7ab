// Command-line tails and what the launcher makes of each: its window with the address, the
// port and the sleep time, or an "Error" box with a message. One table, read both by the
// native tests of the reading rule and by the Windows-side tests of the real program, so
// that one row adds a case to both.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace morvane_cases {

enum class TailVerdict { Window, TooFewArguments, InvalidAddress, InvalidPort };

struct CommandTailCase {
    const char* name;
    std::string tail;
    TailVerdict verdict;
    std::string address; // as read; a rejected tail has one as well (the native side sees it)
    std::string port;    // of an accepted tail
    int32_t sleepTime;   // of an accepted tail, as the window shows it
    std::string message; // of a rejected tail
};

// For failure messages of parameterised tests.
inline void PrintTo(const CommandTailCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int32_t kDefaultSleep = 3000;

inline CommandTailCase OpensWindow(const char* name, std::string tail, std::string address,
                                   std::string port, int32_t sleepTime = kDefaultSleep) {
    return {
        name, std::move(tail), TailVerdict::Window, std::move(address), std::move(port), sleepTime,
        ""};
}

inline CommandTailCase TooFew(const char* name, std::string tail) {
    return {name, std::move(tail), TailVerdict::TooFewArguments, "", "", 0, "Too few Arguments"};
}

// The message names the address as read.
inline CommandTailCase BadAddress(const char* name, std::string tail, std::string address) {
    const std::string message = "Invalid IP address " + address;
    return {name, std::move(tail), TailVerdict::InvalidAddress, std::move(address), "", 0, message};
}

// The message names the port text as given, cut to the message's 99 characters.
inline CommandTailCase BadPort(const char* name, std::string tail, std::string address,
                               const std::string& portText) {
    return {name,
            std::move(tail),
            TailVerdict::InvalidPort,
            std::move(address),
            "",
            0,
            ("Invalid port number " + portText).substr(0, 99)};
}

inline const std::vector<CommandTailCase>& CommandTails() {
    const std::string k97Zeros(97, '0');
    static const std::vector<CommandTailCase> cases = {
        TooFew("Empty", ""),
        // Address and port.
        OpensWindow("AddressOnly", "10.0.0.1", "10.0.0.1", "5901"),
        OpensWindow("Port", "10.0.0.1:5900", "10.0.0.1", "5900"),
        OpensWindow("DisplayNumber", "10.0.0.1:7", "10.0.0.1", "5907"),
        OpensWindow("DisplayNumberWithLeadingZero", "10.0.0.1:09", "10.0.0.1", "59009"),
        OpensWindow("DisplayNumberWithTrailingLetter", "10.0.0.1:5x", "10.0.0.1", "5905x"),
        OpensWindow("DisplayNumberWithPlus", "10.0.0.1:+3", "10.0.0.1", "590+3"),
        OpensWindow("PortTen", "10.0.0.1:10", "10.0.0.1", "10"),
        OpensWindow("PortWithoutUpperBound", "10.0.0.1:70000", "10.0.0.1", "70000"),
        OpensWindow("PortWithTrailingLetter", "10.0.0.1:5900x", "10.0.0.1", "5900x"),
        OpensWindow("PortWithSecondColon", "10.0.0.1:5900:1", "10.0.0.1", "5900:1"),
        OpensWindow("TabDoesNotSeparate", "10.0.0.1:5900\t250", "10.0.0.1", "5900\t250"),
        BadPort("EmptyPort", "10.0.0.1:", "10.0.0.1", ""),
        BadPort("EmptyPortThenSleep", "10.0.0.1: 500", "10.0.0.1", ""),
        BadPort("PortZero", "10.0.0.1:0", "10.0.0.1", "0"),
        BadPort("NegativePort", "10.0.0.1:-1", "10.0.0.1", "-1"),
        BadPort("PortNotANumber", "10.0.0.1:abc", "10.0.0.1", "abc"),
        // The port field holds 11 characters: longer port texts, and display numbers whose
        // "590" form would be longer, are rejected with the port text as given.
        OpensWindow("PortOfElevenCharacters", "10.0.0.1:00000005900", "10.0.0.1", "00000005900"),
        OpensWindow("PortOfElevenCharactersOtherValue", "10.0.0.1:00000005901", "10.0.0.1",
                    "00000005901"),
        BadPort("PortOfTwelveCharacters", "10.0.0.1:000000005900", "10.0.0.1", "000000005900"),
        BadPort("PortNumberOfElevenDigits", "10.0.0.1:12345678901", "10.0.0.1", "12345678901"),
        BadPort("PortNumberOfTwelveDigits", "10.0.0.1:123456789012", "10.0.0.1", "123456789012"),
        BadPort("LongPortText", "10.0.0.1:5900123456789x 250", "10.0.0.1", "5900123456789x"),
        OpensWindow("DisplayNumberFillingThePortField", "10.0.0.1:00000001", "10.0.0.1",
                    "59000000001"),
        BadPort("DisplayNumberTooLongForThePortField", "10.0.0.1:000000001", "10.0.0.1",
                "000000001"),
        // The message has room for 99 characters.
        BadPort("VeryLongPortTextCutInMessage", "10.0.0.1:" + std::string(120, '7'), "10.0.0.1",
                std::string(120, '7')),
        // Sleep time.
        OpensWindow("SleepTime", "10.0.0.1 500", "10.0.0.1", "5901", 500),
        OpensWindow("PortAndSleepTime", "10.0.0.1:5900 250", "10.0.0.1", "5900", 250),
        OpensWindow("TwoBlanksBeforeSleepTime", "10.0.0.1:5900  250", "10.0.0.1", "5900", 250),
        OpensWindow("WordsAfterSleepTime", "10.0.0.1:5900 250 x", "10.0.0.1", "5900", 250),
        OpensWindow("SleepTimeNotANumber", "10.0.0.1:5900 abc", "10.0.0.1", "5900"),
        OpensWindow("SleepTimeZero", "10.0.0.1:5900 0", "10.0.0.1", "5900"),
        OpensWindow("SleepTimeNegative", "10.0.0.1:5900 -20", "10.0.0.1", "5900"),
        OpensWindow("SleepTimeWrapsToOne", "10.0.0.1:5900 4294967297", "10.0.0.1", "5900", 1),
        OpensWindow("SleepTimeWrapsNegative", "10.0.0.1:5900 3000000000", "10.0.0.1", "5900"),
        // Ten digits, the largest that is kept: shown whole.
        OpensWindow("SleepTimeOfTenDigits", "10.0.0.1 2147483647", "10.0.0.1", "5901", 2147483647),
        OpensWindow("SleepTimeWithLeadingZero", "10.0.0.1 0500", "10.0.0.1", "5901", 500),
        OpensWindow("TrailingBlank", "10.0.0.1 ", "10.0.0.1", "5901"),
        OpensWindow("ColonAfterBlankIsSleepText", "10.0.0.1 :5900", "10.0.0.1", "5901"),
        // The sleep text holds 99 characters: the 100th is cut off, so 257 is read as 25.
        OpensWindow("SleepTextOf99Characters", "10.0.0.1 " + k97Zeros + "25", "10.0.0.1", "5901",
                    25),
        OpensWindow("SleepTextCutAfter99Characters", "10.0.0.1 " + k97Zeros + "257", "10.0.0.1",
                    "5901", 25),
        OpensWindow("SleepTextCutInsideANumber", "10.0.0.1 " + k97Zeros + "12345", "10.0.0.1",
                    "5901", 12),
        OpensWindow("SleepDigitAsThe99thCharacter", "10.0.0.1 " + std::string(98, ' ') + "7",
                    "10.0.0.1", "5901", 7),
        OpensWindow("SleepDigitAsThe100thCharacter", "10.0.0.1 " + std::string(99, ' ') + "7",
                    "10.0.0.1", "5901"),
        // Lines far longer than any field: only what fits is read.
        OpensWindow("VeryLongSleepText", "10.0.0.1:5900 " + std::string(3998, '0') + "77",
                    "10.0.0.1", "5900"),
        BadAddress("VeryLongAddressPiece", "10.0.0.1" + std::string(4000, '1') + ":5900 250",
                   "10.0.0.111111111"),
        // Address.
        OpensWindow("OneCharacter", "1", "1", "5901"),
        BadAddress("AllOnesAddress", "255.255.255.255", "255.255.255.255"),
        BadAddress("AllOnesAsOneNumber", "4294967295", "4294967295"),
        BadAddress("AllOnesWithHexPart", "0xff.255.255.255", "0xff.255.255.255"),
        BadAddress("AddressPartTooLarge", "10.0.0.256", "10.0.0.256"),
        BadAddress("HostName", "localhost:5900", "localhost"),
        BadAddress("EmptyAddress", ":5900", ""),
        BadAddress("AddressTestedBeforePort", "abc:0", "abc"),
        OpensWindow("TwoPartAddressStaysAsTyped", "10.1", "10.1", "5901"),
        // A tab ends the address for the check, yet the text stays as typed.
        OpensWindow("TabInAddressStaysAsTyped", "10.0.0.1\t250", "10.0.0.1\t250", "5901"),
        OpensWindow("HexAddressStaysAsTyped", "0x0a.0.0.1:5900", "0x0a.0.0.1", "5900"),
        BadAddress("AddressCutAfterSixteen", "10.10.10.10.10.10.10", "10.10.10.10.10.1"),
        OpensWindow("AddressOfSixteenCharacters", "0x0a.0x00.0x00.1:5900", "0x0a.0x00.0x00.1",
                    "5900"),
        OpensWindow("RestIgnoredAfterSeventeenthCharacter", "0x0a.0x00.0x00.01:5900 250",
                    "0x0a.0x00.0x00.0", "5901"),
        // The 17th character of a cut address still separates when it is ':' or a blank.
        OpensWindow("SeventeenthCharacterColon", "0x0a.0x00.0x00.1:7 250", "0x0a.0x00.0x00.1",
                    "5907", 250),
        OpensWindow("SeventeenthCharacterColonOfCutAddress", "0x0a.0x00.0x00.0:5900 250",
                    "0x0a.0x00.0x00.0", "5900", 250),
        OpensWindow("SeventeenthCharacterBlank", "0x0a.0x00.0x00.0 250", "0x0a.0x00.0x00.0", "5901",
                    250),
    };
    return cases;
}

} // namespace morvane_cases

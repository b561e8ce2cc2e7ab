// The reading of the command-line tail into the connection parameters: every
// field ends inside its buffer and keeps to its length, a rejected tail gives
// exactly one of the three messages, an accepted one a valid address and a
// positive port, and all of it is what a plain reading of the rules gives.
#include "app/connection_parameters.h"
#include "app/decimal.h"
#include "app/ipv4_address.h"
#include "fuzz_support.h"

namespace {

const char kTooFew[] = "Too few Arguments";
const char kBadAddress[] = "Invalid IP address ";
const char kBadPort[] = "Invalid port number ";

bool StartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// atoi as the C run-time has it, accumulated modulo 2^32.
int32_t PlainAtoi(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + static_cast<uint64_t>(text[i] - '0')) & 0xFFFFFFFFu;
    if (negative)
        value = (0x100000000u - value) & 0xFFFFFFFFu;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

struct Expected {
    CommandLineVerdict verdict;
    std::string address;
    std::string port;
    std::string sleepText;
    std::string message;
};

// The reading rules step by step, with the launcher's choices for what does
// not fit: a port text of more than 11 characters, before or after the
// display-number rule, is an invalid port; a sleep-time text keeps its first 99.
Expected Read(const std::string& tail) {
    Expected e{CommandLineVerdict::Accepted, "", "", "", ""};
    if (tail.empty()) {
        e.verdict = CommandLineVerdict::TooFewArguments;
        e.message = kTooFew;
        return e;
    }
    size_t p = 0;
    while (p < kAddressMaxLength && p < tail.size() && tail[p] != ' ' && tail[p] != ':')
        ++p;
    e.address = tail.substr(0, p);
    std::string portText = "5901";
    if (p < tail.size() && tail[p] == ':') {
        size_t q = tail.find(' ', p + 1);
        if (q == std::string::npos)
            q = tail.size();
        portText = tail.substr(p + 1, q - p - 1);
        p = q;
    }
    if (p < tail.size() && tail[p] == ' ')
        e.sleepText = tail.substr(p + 1, kSleepTextSize - 1);

    if (!IsAcceptedIpv4Text(e.address.c_str())) {
        e.verdict = CommandLineVerdict::InvalidAddress;
        e.message = kBadAddress + e.address;
        return e;
    }
    const int32_t value = PlainAtoi(portText);
    e.port = value > 0 && value < 10 ? "590" + portText : portText;
    if (portText.size() > kPortFieldSize - 1 || value <= 0 || e.port.size() > kPortFieldSize - 1) {
        e.verdict = CommandLineVerdict::InvalidPort;
        e.message = (kBadPort + portText).substr(0, kMessageTextSize - 1);
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string tail = TextUpToNul(data, size);
    const ExactText text(tail);
    CommandLineReading reading;
    memset(&reading, 0x5A, sizeof reading); // no NUL anywhere beforehand

    const CommandLineVerdict verdict =
        ReadCommandLine(static_cast<int32_t>(tail.size()), text.get(), &reading);

    FUZZ_CHECK(EndsInside(reading.address, sizeof reading.address));
    FUZZ_CHECK(EndsInside(reading.port, sizeof reading.port));
    FUZZ_CHECK(EndsInside(reading.sleepText, sizeof reading.sleepText));
    FUZZ_CHECK(EndsInside(reading.message, sizeof reading.message));
    FUZZ_CHECK(strlen(reading.address) <= 16);
    FUZZ_CHECK(strlen(reading.port) <= 11);

    const int messages = (strcmp(reading.message, kTooFew) == 0) +
                         StartsWith(reading.message, kBadAddress) +
                         StartsWith(reading.message, kBadPort);
    if (verdict == CommandLineVerdict::Accepted) {
        FUZZ_CHECK(reading.message[0] == '\0');
        FUZZ_CHECK(IsAcceptedIpv4Text(reading.address));
        // The port test is on the text as read: either the port itself, or the
        // display number 1 to 9 behind "590" ("00000001" becomes 59000000001,
        // whose own value wraps below 0).
        const int32_t display =
            strncmp(reading.port, "590", 3) == 0 ? DecimalValue(reading.port + 3) : 0;
        FUZZ_CHECK(DecimalValue(reading.port) >= 10 || (display >= 1 && display <= 9));
    } else {
        FUZZ_CHECK(messages == 1);
        FUZZ_CHECK((verdict == CommandLineVerdict::TooFewArguments) ==
                   (strcmp(reading.message, kTooFew) == 0));
        FUZZ_CHECK((verdict == CommandLineVerdict::InvalidAddress) ==
                   StartsWith(reading.message, kBadAddress));
        FUZZ_CHECK((verdict == CommandLineVerdict::InvalidPort) ==
                   StartsWith(reading.message, kBadPort));
    }

    const Expected expected = Read(tail);
    FUZZ_CHECK(verdict == expected.verdict);
    FUZZ_CHECK(reading.message == expected.message);
    if (verdict != CommandLineVerdict::TooFewArguments)
        FUZZ_CHECK(reading.address == expected.address);
    if (verdict == CommandLineVerdict::Accepted) {
        FUZZ_CHECK(reading.port == expected.port);
        FUZZ_CHECK(reading.sleepText == expected.sleepText);
        const int32_t sleepValue = PlainAtoi(expected.sleepText);
        FUZZ_CHECK(SettleSleepTime(reading.sleepText) ==
                   (sleepValue > 0 ? sleepValue : kDefaultSleepTime));
    }
    return 0;
}

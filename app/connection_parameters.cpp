#include "connection_parameters.h"

#include "bounded_text.h"
#include "decimal.h"
#include "ipv4_address.h"

#include <string.h>

static const char kDefaultPort[] = "5901";

static CommandLineVerdict Reject(CommandLineReading* reading, CommandLineVerdict verdict,
                                 const char* prefix, const char* text, size_t length) {
    // The message buffer has 100 characters; an overlong text is cut, never overrun.
    BoundedText message(reading->message, sizeof reading->message);
    message.Append(prefix).Append(text, length);
    return verdict;
}

CommandLineVerdict ReadCommandLine(int32_t count, const char* tail, CommandLineReading* reading) {
    reading->address[0] = '\0';
    reading->port[0] = '\0';
    reading->sleepText[0] = '\0';
    reading->message[0] = '\0';
    if (count <= 0)
        return Reject(reading, CommandLineVerdict::TooFewArguments, "Too few Arguments", "", 0);

    size_t p = 0;
    while (p < kAddressMaxLength && tail[p] != ' ' && tail[p] != '\0' && tail[p] != ':')
        ++p;
    BoundedText(reading->address, sizeof reading->address).Append(tail, p);

    // The port piece is never cut while reading; it is checked against its field below.
    const char* portText = kDefaultPort;
    size_t portLength = sizeof kDefaultPort - 1;
    if (tail[p] == ':') {
        size_t q = p + 1;
        while (tail[q] != ' ' && tail[q] != '\0')
            ++q;
        portText = tail + p + 1;
        portLength = q - (p + 1);
        p = q;
    }

    if (tail[p] == ' ')
        BoundedText(reading->sleepText, sizeof reading->sleepText).Append(tail + p + 1);

    if (!IsAcceptedIpv4Text(reading->address))
        return Reject(reading, CommandLineVerdict::InvalidAddress, "Invalid IP address ",
                      reading->address, strlen(reading->address));

    BoundedText port(reading->port, sizeof reading->port);
    port.Append(portText, portLength);
    const int32_t portValue = DecimalValue(reading->port);
    if (port.Truncated() || portValue <= 0)
        return Reject(reading, CommandLineVerdict::InvalidPort, "Invalid port number ", portText,
                      portLength);

    // A display number 1 to 9 becomes its VNC port: "590" and the text unchanged.
    if (portValue < 10) {
        BoundedText withBase(reading->port, sizeof reading->port);
        withBase.Append("590").Append(portText, portLength);
        if (withBase.Truncated())
            return Reject(reading, CommandLineVerdict::InvalidPort, "Invalid port number ",
                          portText, portLength);
    }
    return CommandLineVerdict::Accepted;
}

int32_t SettleSleepTime(const char* sleepText) {
    int32_t value = DecimalValue(sleepText);
    return value > 0 ? value : kDefaultSleepTime;
}

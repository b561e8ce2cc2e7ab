#include "ipv4_address.h"

// The platform's conversion ends the text at the first white-space character
// after a part, as it does at the NUL: "10.0.0.1\t250" is 10.0.0.1.
static bool EndsTheText(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Reads one numeric part at *cursor. Values above 32 bits are clamped to a
// number that no part's room can hold, so nothing overflows.
static bool ReadPart(const char** cursor, uint64_t* value) {
    const char* p = *cursor;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char* digitsStart = p;
    uint64_t result = 0;
    while (DigitValue(*p) < base) {
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*p));
        if (result > 0xFFFFFFFFull)
            result = 0x100000000ull;
        ++p;
    }
    if (p == digitsStart)
        return false;
    *value = result;
    *cursor = p;
    return true;
}

bool ParseIpv4Text(const char* text, uint32_t* hostOrderAddress) {
    uint64_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (count == 4 || !ReadPart(&p, &parts[count]))
            return false;
        ++count;
        if (EndsTheText(*p))
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    // Room of the last part: the bytes not taken by the leading ones.
    const uint64_t lastRoom[4] = {0xFFFFFFFFull, 0xFFFFFFull, 0xFFFFull, 0xFFull};
    uint64_t address = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF)
            return false;
        address |= parts[i] << (24 - 8 * i);
    }
    if (parts[count - 1] > lastRoom[count - 1])
        return false;
    address |= parts[count - 1];
    *hostOrderAddress = static_cast<uint32_t>(address);
    return true;
}

bool IsAcceptedIpv4Text(const char* text) {
    uint32_t address = 0;
    return ParseIpv4Text(text, &address) && address != 0xFFFFFFFFu;
}

// The IPv4 text rule against a second reading of the classic conversion built
// on strtoull: the same verdict and the same address for every text, the
// all-ones address never accepted, and no read past the text's NUL (the text
// sits in a block of exactly its size).
#include "app/ipv4_address.h"
#include "fuzz_support.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

namespace {

// Whether a white-space character ends the text as its NUL does: Windows'
// inet_addr takes "10.0.0.1\t250" as 10.0.0.1, and so does the launcher.
const bool kWhiteSpaceEndsTheText = true;

// One to four parts separated by points; each part starts with a digit and is
// read by strtoull with C's prefixes (0x/0X hexadecimal, 0 octal); all but the
// last are bytes, the last fills the rest.
bool ClassicConversion(const char* text, uint32_t* address) {
    unsigned long long parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (count == 4 || !isdigit(static_cast<unsigned char>(*p)))
            return false;
        char* end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(p, &end, 0);
        if (errno == ERANGE)
            return false;
        parts[count++] = value;
        p = end;
        if (*p == '\0' || (kWhiteSpaceEndsTheText && isspace(static_cast<unsigned char>(*p))))
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    const unsigned long long room = 0xFFFFFFFFull >> (8 * (count - 1));
    unsigned long long result = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF)
            return false;
        result |= parts[i] << (24 - 8 * i);
    }
    if (parts[count - 1] > room)
        return false;
    *address = static_cast<uint32_t>(result | parts[count - 1]);
    return true;
}

std::string Dotted(uint32_t a) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ExactText text(TextUpToNul(data, size));

    uint32_t ours = 0x12345678;
    const bool parsed = ParseIpv4Text(text.get(), &ours);
    uint32_t classic = 0x9ABCDEF0;
    const bool classicParsed = ClassicConversion(text.get(), &classic);

    FUZZ_CHECK(parsed == classicParsed);
    if (parsed)
        FUZZ_CHECK(ours == classic);
    FUZZ_CHECK(IsAcceptedIpv4Text(text.get()) == (parsed && ours != 0xFFFFFFFFu));
    if (parsed) {
        // The canonical spelling of the same address reads back to it.
        const ExactText canonical(Dotted(ours));
        uint32_t again = 0;
        FUZZ_CHECK(ParseIpv4Text(canonical.get(), &again) && again == ours);
    }
    return 0;
}

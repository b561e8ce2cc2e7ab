/*
 * Builds a list of distinct texts in four steps: a fixed table, a full count through short
 * strings, then structured and scrambled random ones from a single seeded generator. The helpers
 * stack up, from a number to its digits, to one part, to a whole dotted text. Since the random
 * ones share one Draw, an extra or missing draw changes what follows it. The remaining functions
 * turn a text into hex and back, and into an escaped form for people to read.
 */
#include "ipv4_corpus.h"

#include <stdint.h>
#include <stdio.h>

#include <set>

namespace {

// splitmix64: small, fast, and the same sequence everywhere.
class Draw {
public:
    explicit Draw(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 to n - 1.
    uint64_t Below(uint64_t n) { return Next() % n; }
    bool OneIn(uint64_t n) { return Below(n) == 0; }
    // N comes from the array, so a list can grow without a count to update. The array may be a
    // temporary, as in Part; the string literals it points to outlive it.
    template <size_t N> const char* Pick(const char* const (&choices)[N]) {
        return choices[Below(N)];
    }

private:
    uint64_t m_state;
};

// Neighbours often straddle a limit: 1.16777215 fills the 24 bits left after the first part and
// 1.16777216 is one too many, as 65535 and 65536 are for the 16 bits after two parts.
const char* const kFixed[] = {
    "",
    " ",
    "  ",
    "\t",
    ".",
    "..",
    "0",
    "00",
    "0x",
    "0X",
    "0x0",
    "0X0",
    "08",
    "09",
    "0x.0",
    "1.",
    ".1",
    "1..2",
    "1.2.3.4",
    "1.2.3.4.",
    "1.2.3.4.5",
    "1.2.3.",
    ".1.2.3",
    "10.0.0.1",
    "10.1",
    "10.0.1",
    "10.0.0.256",
    "256.1",
    "1.16777215",
    "1.16777216",
    "1.2.65535",
    "1.2.65536",
    "0.0.0.0",
    "127.0.0.1",
    "127.127.127.255",
    // The all-ones address in every spelling.
    "255.255.255.255",
    "4294967295",
    "0xffffffff",
    "0XFFFFFFFF",
    "037777777777",
    "0xff.255.255.255",
    "0xff.0xff.0xff.0xff",
    "0377.0377.0377.0377",
    "255.16777215",
    "255.255.65535",
    "0xff.0xffffff",
    "0377.0xff.65535",
    "000000377.255.255.255",
    "0x00000000ff.255.255.255",
    "255.255.255.0xff",
    // Just below and just above.
    "255.255.255.254",
    "4294967294",
    "4294967296",
    "040000000000",
    "0x100000000",
    "99999999999999999999",
    "18446744073709551615",
    "18446744073709551616",
    "0x0000000000000000001",
    "00000000000000000000001",
    // White space and junk around an address.
    "1.2.3.4 ",
    "1.2.3.4\t",
    "1.2.3.4\n",
    "1.2.3.4\v",
    "1.2.3.4\f",
    "1.2.3.4\r",
    "1.2.3.4 junk",
    "1.2.3.4\tjunk",
    "1 2 3 4",
    "1.2.3 .4",
    "1.2.3. 4",
    " 1.2.3.4",
    "\t1.2.3.4",
    "3.4.5.6  7",
    "1.2.3 \xfe\xff",
    "0xa1a2b3b4 ",
    "10.0.0.1\t250",
    "10.0.0.1\n5900",
    "1.2.3.4\xa0",
    "1.2.3.4\x85",
    "1.2.3.4\x1c",
    "1.2.3.4\x01",
    "1.2.3.4\x7f",
    "\xb9.2.3.4",
    "1.2.3.4x",
    "1.2.3.4:80",
    "10.0.0.1:5900",
    // Signs, prefixes and digits that do not belong.
    "+1.2.3.4",
    "-1",
    "1.-2",
    "1.+2",
    "1.2.3.0x",
    "1.2.3.0xaA",
    "1.2.3.010",
    "1.2.3.08",
    "1.2.3.0a",
    "1.1.1.0o10",
    "1.1.1.0b10",
    "0o10",
    "0b10",
    "[0.1.2.3]",
    "::1",
    ":1",
    "::177.32.45.20",
    "2607:f0d0:1002:51::4",
    "1234BEEF",
    "0x2134",
    "0777",
    "017700000001",
    "203569230",
    "0x00010203",
    "localhost",
    "a",
    "abc",
    "0xg",
    "0x0x1",
    "00x1",
    "0x-1",
    // Launcher-sized texts: the address piece holds at most 16 characters.
    "10.10.10.10.10.1",
    "0x0a.0x00.0x00.1",
    "0x0a.0x00.0x00.0",
    "0x0a.0.0.1",
    "012.0.0.01",
    "0XA.0.0.1",
    "167772161",
};

// Remainders come lowest digit first, so each goes in at the front: 255 in base 8 yields 7, 7, 3
// and reads 377. The loop runs before it tests, so 0 gives "0". The base must be 2 to 16, the
// reach of the digit tables.
std::string Digits(uint64_t value, int base, bool upper) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), (upper ? kUpper : kLower)[value % static_cast<uint64_t>(base)]);
        value /= static_cast<uint64_t>(base);
    } while (value != 0);
    return out;
}

// Choosing a size before the value keeps small numbers common; one draw over the full range would
// almost always give long ones.
uint64_t Value(Draw& draw) {
    static const uint64_t kLimits[] = {
        10, 256, 65536, 16777216, 4294967296u, 4294967296u, 1099511627776ull, 300};
    const uint64_t limit = kLimits[draw.Below(sizeof kLimits / sizeof kLimits[0])];
    uint64_t value = draw.Below(limit);
    // For the limit 256 this gives 255 or 254, the largest value that fits a byte and its
    // neighbour.
    if (draw.OneIn(4)) // the edges of each room
        value = limit - 1 - draw.Below(2);
    return value;
}

std::string MixedCase(Draw& draw, std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f' && draw.OneIn(2))
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Of twelve equal chances, four go to decimal, two each to octal and hexadecimal, and one each to
// an empty part, a broken prefix, misplaced digits and a long run of digits.
std::string Part(Draw& draw) {
    switch (draw.Below(12)) {
    case 0:
    case 1:
    case 2:
    case 3:
        return Digits(Value(draw), 10, false);
    case 4:
    case 5:
        // Usually a single leading zero, so 8 becomes 010; one time in four there are 1 to 12
        // zeros, which lengthen the part without changing its value.
        return std::string(1 + draw.Below(draw.OneIn(4) ? 12 : 1), '0') +
               Digits(Value(draw), 8, false);
    case 6:
    case 7:
        return std::string("0") + (draw.OneIn(2) ? "x" : "X") +
               std::string(draw.OneIn(4) ? draw.Below(12) : 0, '0') +
               MixedCase(draw, Digits(Value(draw), 16, false));
    case 8:
        return "";
    case 9:
        return draw.Pick({"0x", "0X", "0x.", "0xx", "0xg"});
    case 10:
        return draw.Pick({"08", "09", "018", "0789", "00009", "0x8g", "1a", "0a"});
    default: {
        std::string digits;
        // 10 to 30 digits, drawn one by one because such a number may not fit in 64 bits.
        const size_t length = 10 + draw.Below(21);
        for (size_t i = 0; i < length; ++i)
            digits += static_cast<char>('0' + draw.Below(10));
        if (draw.OneIn(2))
            return "0x" + MixedCase(draw, digits);
        return digits;
    }
    }
}

std::string Structured(Draw& draw) {
    static const char* const kBefore[] = {" ", "\t", "+", "-", "x", ".", "\xa0", "\n", "0"};
    static const char* const kAfter[] = {" ", "\t", "\n", "\v",    "\f",   "\r",   " junk", "\tx",
                                         "x", ".",  ":",  ":5900", "\xa0", "\x85", "\x01",  "1",
                                         "a", "g",  "/",  "  ",    "\t\t", " 1.2", "\r\n",  "."};
    std::string text;
    if (draw.OneIn(16))
        text += draw.Pick(kBefore);
    const uint64_t parts = 1 + draw.Below(5);
    for (uint64_t i = 0; i < parts; ++i) {
        if (i > 0)
            text += draw.OneIn(40) ? ".." : ".";
        text += Part(draw);
    }
    if (draw.OneIn(5))
        text += draw.Pick(kAfter);
    return text;
}

std::string Scrambled(Draw& draw) {
    static const char kAlphabet[] = "0123456789abcdefABCDEFxX.+- \t\n\v\f\r:\x80\xff";
    std::string text;
    const uint64_t length = 1 + draw.Below(20);
    // The array's size counts its closing zero byte, which is left out here so that no text
    // contains one.
    for (uint64_t i = 0; i < length; ++i)
        text += kAlphabet[draw.Below(sizeof kAlphabet - 1)];
    return text;
}

} // namespace

std::vector<std::string> Ipv4Corpus() {
    std::vector<std::string> corpus;
    std::set<std::string> seen;
    // The set filters repeats while the vector keeps the order of first arrival. The empty text,
    // for one, is in the table and comes up again at length 0 below.
    auto add = [&corpus, &seen](const std::string& text) {
        if (seen.insert(text).second)
            corpus.push_back(text);
    };
    for (const char* text : kFixed)
        add(text);
    // Every text of up to three characters over a small alphabet.
    static const char kShort[] = "0178aXx. \t\n-";
    const size_t n = sizeof kShort - 1;
    for (size_t length = 0; length <= 3; ++length) {
        size_t total = 1;
        for (size_t i = 0; i < length; ++i)
            total *= n;
        // Reads k as a number in base 12, lowest digit first: for length 2, k = 14 gives the
        // digits 2 and 1, hence "71". Lengths 0 to 3 make 1 + 12 + 144 + 1728 = 1885 texts before
        // repeats are dropped.
        for (size_t k = 0; k < total; ++k) {
            std::string text;
            for (size_t i = 0, rest = k; i < length; ++i, rest /= n)
                text += kShort[rest % n];
            add(text);
        }
    }
    Draw draw(0x4D6F7276616E65ull);
    for (int i = 0; i < 16000; ++i)
        add(Structured(draw));
    for (int i = 0; i < 3000; ++i)
        add(Scrambled(draw));
    return corpus;
}

std::string HexOf(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, because a negative char would index outside the table: byte 0xa0 becomes "a0".
    for (unsigned char c : text) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

// Accepts the lowercase digits HexOf writes, not uppercase ones. After a failure the output may
// already hold the bytes before the bad pair.
bool TextOfHex(const std::string& hex, std::string* text) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    text->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        // A zero byte is refused as well, since it would cut the text short once passed on as a C
        // string.
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        *text += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\v':
            out += "\\v";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 32 || c >= 127) {
                char escaped[8]; // octal: always three digits, never ambiguous
                snprintf(escaped, sizeof escaped, "\\%03o", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

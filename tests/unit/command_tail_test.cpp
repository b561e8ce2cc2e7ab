#include "app/command_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Shift-JIS lead bytes, to show a trail byte that looks like a quote.
bool ShiftJisLead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
bool NoLeadBytes(unsigned char) {
    return false;
}
} // namespace

TEST(CommandTail, FollowsTheStartUpRule) {
    struct Case {
        const char* line;
        const char* tail;
    } cases[] = {
        {"morvane.exe", ""},
        {"morvane.exe   \t  ", ""},
        {"\"C:\\Program Files\\Morvane\\morvane.exe\"  10.0.0.1:5900", "10.0.0.1:5900"},
        {"\"C:\\Program Files\\morvane.exe 10.0.0.1", ""},
        {"\"morvane.exe\"10.0.0.1", "10.0.0.1"},
        {"morvane.exe\t10.0.0.1", "10.0.0.1"},
        {"morvane.exe 10.0.0.1 ", "10.0.0.1 "},
        {"morvane.exe\x01\x1f 10.0.0.1", "10.0.0.1"},
        {"morvane.exe 10.0.0.1\t250", "10.0.0.1\t250"},
        {"\"\" 10.0.0.1", "10.0.0.1"},
        {"", ""},
        {"mor\xe9vane 10.0.0.1", "10.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(FindCommandTail(c.line, &NoLeadBytes), c.tail) << "line: " << c.line;
    }
}

TEST(CommandTail, CountsTheTailInCharacters) {
    const char* tail = FindCommandTail("\"C:\\My Apps\\morvane.exe\"  10.0.0.1:5900", nullptr);
    EXPECT_EQ(std::string(tail).size(), 13u);
    EXPECT_EQ(std::string(FindCommandTail("morvane.exe 10.0.0.1 ", nullptr)).size(), 9u);
}

TEST(CommandTail, TrailByteOfADoubleByteCharacterNeverClosesTheQuote) {
    // 0x81 0x22 is one double-byte character whose second byte is a quote.
    const char line[] = "\"C:\\\x81\"dir\\morvane.exe\" 10.0.0.1";
    EXPECT_STREQ(FindCommandTail(line, &ShiftJisLead), "10.0.0.1");
    EXPECT_STREQ(FindCommandTail(line, &NoLeadBytes), "dir\\morvane.exe\" 10.0.0.1");
}

TEST(CommandTail, LeadByteAtTheVeryEndDoesNotReadPastTheLine) {
    const char line[] = "\"abc\x81";
    EXPECT_STREQ(FindCommandTail(line, &ShiftJisLead), "");
}

// The password's way from the field (UTF-16) to the pipe (UTF-8): every character of every
// plane, the longest text the field holds, and no output at all for half a surrogate pair
// or a text that does not fit.
#include "launch/ok_sequence.h"
#include "launch/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Converted(const std::u16string& text, size_t size, bool* converted) {
    std::vector<uint16_t> units(text.begin(), text.end());
    units.push_back(0);
    std::vector<char> bytes(size + 1, 'x'); // one guard byte past the size
    *converted = Utf16ToUtf8(units.data(), bytes.data(), size);
    EXPECT_EQ(bytes[size], 'x') << "written past the buffer";
    for (size_t i = 0; !*converted && i < size; ++i)
        EXPECT_EQ(bytes[i], '\0') << "a byte left at " << i;
    return *converted ? std::string(bytes.data()) : std::string();
}

TEST(Utf16ToUtf8, EveryCharacterAndNothingForAHalf) {
    const std::u16string high(1, char16_t(0xD83D));
    const std::u16string low(1, char16_t(0xDD11));
    struct Case {
        const char* name;
        std::u16string text;
        bool converted;
        std::string utf8;
    } cases[] = {
        {"Empty", u"", true, ""},
        {"Ascii", u"plain 7", true, "plain 7"},
        {"GermanAndFrench", u"\u00fc\u00df\u00e9", true, "\xc3\xbc\xc3\x9f\xc3\xa9"},
        {"Polish", u"\u0142", true, "\xc5\x82"},
        {"Cyrillic", u"\u043f\u0430\u0440", true, "\xd0\xbf\xd0\xb0\xd1\x80"},
        {"Greek", u"\u03ba\u03bb\u03b5\u03b9\u03b4\u03af", true,
         "\xce\xba\xce\xbb\xce\xb5\xce\xb9\xce\xb4\xce\xaf"},
        {"Cjk", u"\u5bc6\u7801", true, "\xe5\xaf\x86\xe7\xa0\x81"},
        {"LastOfTheBasicPlane", u"\uffff", true, "\xef\xbf\xbf"},
        {"EmojiAsAPair", u"\U0001F511", true, "\xf0\x9f\x94\x91"},
        {"LastOfAllPlanes", u"\U0010FFFF", true, "\xf4\x8f\xbf\xbf"},
        {"FirstAfterTheBasicPlane", u"\U00010000", true, "\xf0\x90\x80\x80"},
        {"HighAlone", u"a" + high + u"b", false, ""},
        {"HighAtTheEnd", u"ab" + high, false, ""},
        {"LowAlone", u"a" + low, false, ""},
        {"PairTheWrongWayRound", low + high, false, ""},
        {"TwoHighs", high + high + low, false, ""},
    };
    for (const Case& c : cases) {
        bool converted = false;
        EXPECT_EQ(Converted(c.text, kPasswordUtf8Size, &converted), c.utf8) << c.name;
        EXPECT_EQ(converted, c.converted) << c.name;
    }
}

// The longest field text of the widest characters fits the password's buffer; a buffer one
// byte short takes nothing.
TEST(Utf16ToUtf8, TheLongestFieldTextFits) {
    for (const std::u16string& unit : {std::u16string(u"\u5bc6"), std::u16string(u"\U0001F511")}) {
        std::u16string text;
        while (text.size() + unit.size() <= static_cast<size_t>(kFieldReadSize - 1))
            text += unit;
        const size_t bytes = unit.size() == 1 ? text.size() * 3 : text.size() * 2;
        bool converted = false;
        EXPECT_EQ(Converted(text, kPasswordUtf8Size, &converted).size(), bytes);
        EXPECT_TRUE(converted);
        Converted(text, bytes, &converted);
        EXPECT_FALSE(converted) << "no room for the terminator";
    }
}

TEST(FieldTextLength, APairCutByTheReadIsDropped) {
    struct Case {
        const char* name;
        std::u16string text;
        size_t length;
    } cases[] = {
        {"Short", u"abc", 3},
        {"FullOfAscii", std::u16string(45, u'a'), 45},
        {"HighAtTheLimit", std::u16string(44, u'a') + char16_t(0xD83D), 44},
        {"PairWithin", std::u16string(43, u'a') + u"\U0001F511", 45},
        {"HighBeforeTheLimitStays", u"a" + std::u16string(1, char16_t(0xD83D)), 2},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> units(c.text.begin(), c.text.end());
        units.resize(kFieldReadSize, 0);
        EXPECT_EQ(FieldTextLength(units.data(), kFieldReadSize), c.length) << c.name;
        EXPECT_EQ(units[c.length], 0) << c.name;
    }
}

TEST(WipeWideText, LeavesNoUnit) {
    std::vector<uint16_t> units(kFieldReadSize, 0x00fc);
    WipeWideText(units.data(), units.size());
    for (uint16_t unit : units)
        EXPECT_EQ(unit, 0);
}

} // namespace

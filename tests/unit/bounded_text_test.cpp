#include "app/bounded_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

TEST(BoundedText, KeepsWithinItsBufferAndSaysWhatWasLost) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    BoundedText text(buffer, 6);
    text.Append("abc").Append("defgh");
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_TRUE(text.Truncated());
    EXPECT_EQ(buffer[6], 'x') << "wrote past the size it was given";
}

TEST(BoundedText, WritesDecimalsOfTheWholeRange) {
    struct Case {
        int32_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {-20, "-20"},
                 {3000, "3000"},
                 {INT32_MAX, "2147483647"},
                 {INT32_MIN, "-2147483648"}};
    for (const Case& c : cases) {
        char buffer[16];
        BoundedText text(buffer, sizeof buffer);
        text.AppendDecimal(c.value);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_FALSE(text.Truncated());
    }
}

TEST(BoundedText, CopyTextReportsACut) {
    char buffer[5];
    EXPECT_TRUE(CopyText(buffer, sizeof buffer, "abcd"));
    EXPECT_FALSE(CopyText(buffer, sizeof buffer, "abcde"));
    EXPECT_STREQ(buffer, "abcd");
}

#include "app/decimal.h"

#include <gtest/gtest.h>

TEST(DecimalValue, ReadsLikeTheRunTimesAtoi) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"0", 0},
        {"5900", 5900},
        {"5900x", 5900},
        {"0500", 500},
        {"  1500ms", 1500},
        {"\t\n\v\f\r 42", 42},
        {"+20", 20},
        {"-20", -20},
        {"+-3", 0},
        {"- 3", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967297", 1},
        {"3000000000", -1294967296},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999", 1661992959},
        {":5900", 0},
        {"5\t9", 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecimalValue(c.text), c.value) << "text: \"" << c.text << "\"";
    }
}

#include "app/ipv4_address.h"

#include <gtest/gtest.h>

TEST(Ipv4Text, ConvertsEveryClassicForm) {
    struct Case {
        const char* text;
        uint32_t address;
    } cases[] = {
        {"10.0.0.1", 0x0A000001},
        {"0x0a.0.0.1", 0x0A000001},
        {"0x0a.0x00.0x00.1", 0x0A000001},
        {"012.0.0.01", 0x0A000001},
        {"0XA.0.0.1", 0x0A000001},
        {"10.1", 0x0A000001},
        {"10.0.1", 0x0A000001},
        {"10.1.65535", 0x0A01FFFF},
        {"10.16777215", 0x0AFFFFFF},
        {"167772161", 0x0A000001},
        {"0", 0},
        {"00", 0},
        {"0.0.0.0", 0},
        {"4294967294", 0xFFFFFFFE},
        {"0xffffffff", 0xFFFFFFFF},
        {"255.255.255.255", 0xFFFFFFFF},
        {"037777777777", 0xFFFFFFFF},
        {"0xFf.0377.255.0xff", 0xFFFFFFFF},
        // White space ends the text, as the NUL does.
        {"10.0.0.1\t250", 0x0A000001},
        {"10.0.0.1\r", 0x0A000001},
        {"1 2 3 4", 0x00000001},
        {"10.1\v.2", 0x0A000001},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        ASSERT_TRUE(ParseIpv4Text(c.text, &address)) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

TEST(Ipv4Text, RejectsWhatTheConversionRefuses) {
    const char* rejected[] = {
        "",            // empty
        "10.0.0.256",  // a byte part too large
        "256.1",       // a leading part too large
        "10.1.65536",  // too large for two bytes
        "10.16777216", // too large for three bytes
        "4294967296",  // too large for four bytes
        "99999999999999999999",
        "10.0.0.1.5", // five parts
        "10..0.1",    // empty part
        "10.0.0.",    // trailing point
        ".10.0.0",    // leading point
        "08",         // not an octal digit
        "0x",         // no hexadecimal digit
        "0xg",
        "localhost",
        "10.0.0.1x",
        " 10.0.0.1",
        "10.0.0.\t1", // white space where a part must stand
        "\t",
        "+10.0.0.1",
        "-1",
    };
    for (const char* text : rejected) {
        uint32_t address = 0;
        EXPECT_FALSE(ParseIpv4Text(text, &address)) << "\"" << text << "\"";
    }
}

TEST(Ipv4Text, TheAllOnesAddressIsRejectedInEverySpelling) {
    for (const char* text : {"255.255.255.255", "4294967295", "0xff.255.255.255", "0xffffffff",
                             "255.16777215", "255.255.65535", "037777777777"}) {
        EXPECT_FALSE(IsAcceptedIpv4Text(text)) << text;
    }
    EXPECT_TRUE(IsAcceptedIpv4Text("255.255.255.254"));
    EXPECT_TRUE(IsAcceptedIpv4Text("0.0.0.0"));
}

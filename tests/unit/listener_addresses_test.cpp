// Which rows of the system's tables of listeners stand on the tunnel's local end: the viewer
// is handed "localhost", which Windows resolves to 127.0.0.1 and ::1, so a listener there or
// on every address of its family takes the viewer's connection; a listener on any other
// address does not, and neither does it keep plink from listening on the loopback address.
// Addresses and ports come as the tables keep them, in network byte order.
#include "tunnel/listener_addresses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>
#include "named_cases.h"

namespace {

struct V4Case {
    const char* name;
    uint8_t bytes[4]; // as they stand in the row, the first byte first
    bool taken;
};

const V4Case kV4Cases[] = {
    {"Loopback", {127, 0, 0, 1}, true},
    {"EveryAddress", {0, 0, 0, 0}, true},
    // 127.0.0.2 is a loopback address too, but "localhost" never leads to it.
    {"OtherLoopbackAddress", {127, 0, 0, 2}, false},
    {"LoopbackNetworkElsewhere", {127, 1, 0, 1}, false},
    {"LanAddress", {10, 0, 0, 5}, false},
    // 127.0.0.1 read the wrong way round, and 0.0.0.0 but for one bit.
    {"LoopbackBytesReversed", {1, 0, 0, 127}, false},
    {"AlmostEveryAddress", {0, 0, 0, 1}, false},
    {"Broadcast", {255, 255, 255, 255}, false},
};

MORVANE_PRINTS_NAME(V4Case)

class ListenerAddressV4 : public ::testing::TestWithParam<V4Case> {};

TEST_P(ListenerAddressV4, TakesTheViewersConnection) {
    const V4Case& c = GetParam();
    uint32_t address = 0;
    std::memcpy(&address, c.bytes, sizeof address);
    EXPECT_EQ(TakesLoopbackV4(address), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerAddressV4, ::testing::ValuesIn(kV4Cases),
                         morvane_cases::ByName());

struct V6Case {
    const char* name;
    std::vector<uint8_t> bytes; // the 16 bytes, the first one first
    bool taken;
};

std::vector<uint8_t> V6(std::initializer_list<std::pair<int, uint8_t>> set) {
    std::vector<uint8_t> bytes(16, 0);
    for (const auto& byte : set)
        bytes[byte.first] = byte.second;
    return bytes;
}

const V6Case kV6Cases[] = {
    {"Loopback", V6({{15, 1}}), true},
    {"EveryAddress", V6({}), true},
    {"NextToLoopback", V6({{15, 2}}), false},
    {"LoopbackInTheOtherByte", V6({{14, 1}}), false},
    {"LoopbackBytesReversed", V6({{0, 1}}), false},
    {"LinkLocal", V6({{0, 0xfe}, {1, 0x80}, {15, 1}}), false},
    {"Documentation", V6({{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}, {15, 1}}), false},
    {"AllOnes", std::vector<uint8_t>(16, 0xff), false},
    // A dual-stack socket on an IPv4-mapped address takes the IPv4 connections there.
    {"MappedLoopback", V6({{10, 0xff}, {11, 0xff}, {12, 127}, {15, 1}}), true},
    {"MappedEveryAddress", V6({{10, 0xff}, {11, 0xff}}), true},
    {"MappedLanAddress", V6({{10, 0xff}, {11, 0xff}, {12, 10}, {15, 5}}), false},
    {"MappedPrefixHalfMissing", V6({{11, 0xff}, {12, 127}, {15, 1}}), false},
};

MORVANE_PRINTS_NAME(V6Case)

class ListenerAddressV6 : public ::testing::TestWithParam<V6Case> {};

TEST_P(ListenerAddressV6, TakesTheViewersConnection) {
    const V6Case& c = GetParam();
    ASSERT_EQ(c.bytes.size(), 16u);
    EXPECT_EQ(TakesLoopbackV6(c.bytes.data()), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerAddressV6, ::testing::ValuesIn(kV6Cases),
                         morvane_cases::ByName());

// A row's port: its two bytes in network order in the low 16 bits, as a little-endian
// Windows reads them (the port's high byte first in memory), nothing above them.
TEST(ListenerAddress, TablePortIsInNetworkByteOrder) {
    struct Case {
        int32_t port;
        uint32_t row;
    } cases[] = {
        {1, 0x0100},    {255, 0xFF00},   {256, 0x0001},   {5901, 0x0D17},
        {6038, 0x9617}, {38767, 0x6F97}, {65534, 0xFEFF}, {65535, 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TablePort(c.port), c.row) << c.port;
}

} // namespace

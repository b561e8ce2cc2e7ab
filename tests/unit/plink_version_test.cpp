// Which tunnel clients get -pwfile: PuTTY's plink from 0.77 on, by the version block of the
// candidate found. The blocks are built here as resource compilers lay them out.
#include "tunnel/plink_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>
#include "named_cases.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutWord(Bytes* bytes, uint32_t value) {
    bytes->push_back(static_cast<uint8_t>(value));
    bytes->push_back(static_cast<uint8_t>(value >> 8));
}

void Align(Bytes* bytes) {
    while (bytes->size() % 4 != 0)
        bytes->push_back(0);
}

void PutText(Bytes* bytes, const std::string& text) {
    for (char c : text)
        PutWord(bytes, static_cast<uint8_t>(c));
    PutWord(bytes, 0);
}

// One node: wLength, wValueLength, wType, key, value, children, each aligned; valueLength is
// what wValueLength says (characters for a text, bytes otherwise).
Bytes Node(const std::string& key, const Bytes& value, uint32_t valueLength, bool text,
           const std::vector<Bytes>& children) {
    Bytes node;
    PutWord(&node, 0);
    PutWord(&node, valueLength);
    PutWord(&node, text ? 1 : 0);
    PutText(&node, key);
    Align(&node);
    node.insert(node.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        Align(&node);
        node.insert(node.end(), child.begin(), child.end());
    }
    node[0] = static_cast<uint8_t>(node.size());
    node[1] = static_cast<uint8_t>(node.size() >> 8);
    return node;
}

Bytes String(const std::string& key, const std::string& value) {
    Bytes text;
    PutText(&text, value);
    return Node(key, text, static_cast<uint32_t>(value.size() + 1), true, {});
}

Bytes FixedInfo(uint32_t ms, uint32_t ls, uint32_t signature = 0xFEEF04BD) {
    const uint32_t fields[13] = {signature, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 4, 1, 0, 0, 0};
    Bytes info;
    for (uint32_t field : fields) {
        PutWord(&info, field & 0xFFFF);
        PutWord(&info, field >> 16);
    }
    return info;
}

struct Facts {
    uint32_t ms;
    uint32_t ls;
    std::string productName;
    std::string internalName;
};

// PuTTY's own layout: the fixed info, one string table (UK English, Unicode), the translation.
Bytes VersionBlock(const Facts& facts, uint32_t signature = 0xFEEF04BD) {
    std::vector<Bytes> strings = {String("CompanyName", "Simon Tatham"),
                                  String("FileDescription", "Command-line SSH, Telnet, and "
                                                            "Rlogin client"),
                                  String("FileVersion", "Release"),
                                  String("InternalName", facts.internalName),
                                  String("OriginalFilename", "plink"),
                                  String("ProductName", facts.productName),
                                  String("ProductVersion", "Release")};
    Bytes translation;
    PutWord(&translation, 0x0809);
    PutWord(&translation, 1200);
    return Node(
        "VS_VERSION_INFO", FixedInfo(facts.ms, facts.ls, signature), 52, false,
        {Node("StringFileInfo", {}, 0, true, {Node("080904B0", {}, 0, true, strings)}),
         Node("VarFileInfo", {}, 0, true, {Node("Translation", translation, 4, false, {})})});
}

uint32_t Ms(uint32_t major, uint32_t minor) {
    return major << 16 | minor;
}

struct ChoiceCase {
    const char* name;
    std::string path;
    bool hasBlock;
    Facts facts;
    TunnelClientKind kind;
};

MORVANE_PRINTS_NAME(ChoiceCase)

const Facts kPlink078 = {Ms(0, 78), 0, "PuTTY suite", "Plink"};

const ChoiceCase kChoiceCases[] = {
    {"Release070",
     ".\\plink.exe",
     true,
     {Ms(0, 70), 0xFFFFFFFF, "PuTTY suite", "Plink"},
     kClientPlain},
    {"Release071",
     ".\\plink.exe",
     true,
     {Ms(0, 71), 0, "PuTTY suite", "Plink"},
     kClientNoAntispoof},
    {"Release076",
     ".\\plink.exe",
     true,
     {Ms(0, 76), 0, "PuTTY suite", "Plink"},
     kClientNoAntispoof},
    {"Release076LastBuild",
     ".\\plink.exe",
     true,
     {Ms(0, 76), 0xFFFFFFFF, "PuTTY suite", "Plink"},
     kClientNoAntispoof},
    {"Release077",
     ".\\plink.exe",
     true,
     {Ms(0, 77), 0, "PuTTY suite", "Plink"},
     kClientPasswordPipe},
    {"Release078", ".\\plink.exe", true, kPlink078, kClientPasswordPipe},
    {"Release080",
     "C:\\PuTTY\\plink.exe",
     true,
     {Ms(0, 80), 0, "PuTTY suite", "Plink"},
     kClientPasswordPipe},
    {"Release10", ".\\plink.exe", true, {Ms(1, 0), 0, "PuTTY suite", "Plink"}, kClientPasswordPipe},
    {"OldMajorWithBigMinor",
     ".\\plink.exe",
     true,
     {Ms(0, 0xFFFF), 0, "PuTTY suite", "Plink"},
     kClientPasswordPipe},
    {"Release05",
     ".\\plink.exe",
     true,
     {Ms(0, 5), 0x00770000, "PuTTY suite", "Plink"},
     kClientPlain},
    {"KittyLikeProduct", ".\\plink.exe", true, {Ms(0, 78), 0, "KiTTY", "Klink"}, kClientPlain},
    {"OtherProductSameName",
     ".\\plink.exe",
     true,
     {Ms(0, 78), 0, "PuTTY suite (fork)", "Plink"},
     kClientPlain},
    {"PuttyNotPlink", ".\\plink.exe", true, {Ms(0, 78), 0, "PuTTY suite", "PuTTY"}, kClientPlain},
    {"NameCaseDiffers", ".\\plink.exe", true, {Ms(0, 78), 0, "putty suite", "plink"}, kClientPlain},
    {"NoVersionResource", ".\\plink.exe", false, kPlink078, kClientPlain},
    {"BatchWrapper", ".\\plink.bat", true, kPlink078, kClientPlain},
    {"CmdWrapper", ".\\plink.cmd", true, kPlink078, kClientPlain},
    {"ComProgram", ".\\plink.com", true, kPlink078, kClientPlain},
    {"ExeInCapitals", "D:\\TOOLS\\PLINK.EXE", true, kPlink078, kClientPasswordPipe},
};

class PasswordPipeChoice : public ::testing::TestWithParam<ChoiceCase> {};

// -no-antispoof from 0.71 on, -pwfile too from 0.77 on; everything else as any client.
TEST_P(PasswordPipeChoice, FollowsTheCandidatesVersion) {
    const ChoiceCase& c = GetParam();
    const Bytes block = VersionBlock(c.facts);
    const uint8_t* data = c.hasBlock ? block.data() : nullptr;
    const size_t size = c.hasBlock ? block.size() : 0;
    EXPECT_EQ(TunnelClientKindOf(c.path.c_str(), data, size), c.kind);
    EXPECT_EQ(ReadsPasswordFromPipe(c.path.c_str(), data, size), c.kind == kClientPasswordPipe);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordPipeChoice, ::testing::ValuesIn(kChoiceCases),
                         morvane_cases::ByName());

TEST(ProgramVersion, ReadsTheFixedInfoAndTheNames) {
    const Bytes block = VersionBlock({Ms(0, 78), Ms(0, 1), "PuTTY suite", "Plink"});
    ProgramVersion version;
    ASSERT_TRUE(ReadProgramVersion(block.data(), block.size(), &version));
    EXPECT_TRUE(version.fixedInfo);
    EXPECT_EQ(version.fileVersionMs, 78u);
    EXPECT_EQ(version.fileVersionLs, 1u);
    EXPECT_TRUE(version.puttySuite);
    EXPECT_TRUE(version.plinkName);
}

// What does not hold a sound block gets -pw: nothing is read outside the block.
TEST(ProgramVersion, ABrokenBlockGivesNoPipe) {
    const Bytes whole = VersionBlock(kPlink078);
    ASSERT_TRUE(ReadsPasswordFromPipe("plink.exe", whole.data(), whole.size()));
    // Cut anywhere: the names or the fixed info are gone, or the root's length leaves it.
    for (size_t size = 0; size < whole.size(); ++size) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
        EXPECT_FALSE(ReadsPasswordFromPipe("plink.exe", cut.data(), cut.size())) << size;
    }
    const Bytes badSignature = VersionBlock(kPlink078, 0xFEEF04BC);
    EXPECT_FALSE(ReadsPasswordFromPipe("plink.exe", badSignature.data(), badSignature.size()));
    Bytes otherKey = whole;
    otherKey[6] = 'W'; // "WS_VERSION_INFO"
    EXPECT_FALSE(ReadsPasswordFromPipe("plink.exe", otherKey.data(), otherKey.size()));
    Bytes noTerminator(whole.begin(), whole.begin() + 36);
    noTerminator[0] = 36;
    noTerminator[1] = 0;
    ProgramVersion version;
    EXPECT_FALSE(ReadProgramVersion(noTerminator.data(), noTerminator.size(), &version));
}

// A text value whose length a resource compiler wrote in bytes rather than characters still
// reads up to its terminator.
TEST(ProgramVersion, TextLengthInBytesStillReads) {
    Bytes text;
    PutText(&text, "PuTTY suite");
    Bytes plink;
    PutText(&plink, "Plink");
    const Bytes block = Node(
        "VS_VERSION_INFO", FixedInfo(Ms(0, 78), 0), 52, false,
        {Node(
            "StringFileInfo", {}, 0, true,
            {Node("040904B0", {}, 0, true,
                  {Node("ProductName", text, static_cast<uint32_t>(text.size()), true, {}),
                   Node("InternalName", plink, static_cast<uint32_t>(plink.size()), true, {})})})});
    EXPECT_TRUE(ReadsPasswordFromPipe("plink.exe", block.data(), block.size()));
}

} // namespace

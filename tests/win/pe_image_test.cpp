// The image of the real morvane.exe, as a careful user's scanner looks at it: address space
// layout randomisation with the relocations it needs, no execution of data pages, stack cookies
// in the code, a header that is the same in every build, Windows' own DLLs only, no trace of
// the folders it was built in, and the size budget. A signed release's exe carries an
// Authenticode certificate table besides: appended whole after the image as built.
//
// MORVANE_LINK_MAP is the link map (with cross references) of the link that made the exe: the
// stripped exe has no symbols, the map says where the stack protector's routine and cookie
// lie, and the exe's code is then searched for calls to that routine and reads of that cookie.
#include "harness.h"

#include <gtest/gtest.h>
#include <imagehlp.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace morvane_test;

namespace {

// 72 KB: 64 KB, 4.5 KB more for the password's pipe (the reading of a candidate's version block,
// the pipe with its DACL, its bounded waits and the check of its client, and their imports), and
// the rest for the wait for a live tunnel (the table of listeners, read through iphlpapi.dll
// loaded by its full path, the process tree, the port's draws); 80 KB: the IPv6 table, the port's
// claim, the tunnel's job, loads from the system folder only, and the wait that keeps the window
// answering, with Cancel and the close during it; docs/benchmark.md.
constexpr size_t kSizeBudget = 80 * 1024;

class PeImage : public ::testing::Test {
protected:
    void SetUp() override {
        m_bytes = ReadWholeFile(LauncherPath());
        ASSERT_GE(m_bytes.size(), sizeof(IMAGE_DOS_HEADER));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(m_bytes.data());
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        ASSERT_LE(static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32), m_bytes.size());
        m_nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(m_bytes.data() + dos->e_lfanew);
        ASSERT_EQ(m_nt->Signature, IMAGE_NT_SIGNATURE);
        ASSERT_EQ(m_nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
        const auto* first = IMAGE_FIRST_SECTION(m_nt);
        const size_t tableEnd = reinterpret_cast<const char*>(first) - m_bytes.data() +
                                m_nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
        ASSERT_LE(tableEnd, m_bytes.size());
        m_sections.assign(first, first + m_nt->FileHeader.NumberOfSections);
    }

    const IMAGE_DATA_DIRECTORY& Directory(int index) const {
        return m_nt->OptionalHeader.DataDirectory[index];
    }

    static std::string NameOf(const IMAGE_SECTION_HEADER& section) {
        const char* name = reinterpret_cast<const char*>(section.Name);
        return std::string(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
    }

    const IMAGE_SECTION_HEADER* Section(const std::string& name) const {
        for (const IMAGE_SECTION_HEADER& section : m_sections)
            if (NameOf(section) == name)
                return &section;
        return nullptr;
    }

    const IMAGE_SECTION_HEADER* SectionHolding(DWORD rva) const {
        for (const IMAGE_SECTION_HEADER& section : m_sections)
            if (rva >= section.VirtualAddress &&
                rva - section.VirtualAddress <
                    std::max(section.Misc.VirtualSize, section.SizeOfRawData))
                return &section;
        return nullptr;
    }

    // The file offset of rva when it lies in a section's file data, else 0.
    size_t OffsetOf(DWORD rva) const {
        const IMAGE_SECTION_HEADER* section = SectionHolding(rva);
        if (section == nullptr || rva - section->VirtualAddress >= section->SizeOfRawData)
            return 0;
        return section->PointerToRawData + (rva - section->VirtualAddress);
    }

    // The file as built, before any signing: Authenticode appends the certificate table at the
    // end of the file, and the security directory holds the table's file offset (not an
    // address), which is where the image as built ends. Exact for the table that
    // CertificateTableIsAbsentOrAppendedWhole accepts: the last thing in the file.
    size_t SizeBeforeSigning() const {
        const IMAGE_DATA_DIRECTORY& table = Directory(IMAGE_DIRECTORY_ENTRY_SECURITY);
        return table.Size == 0 ? m_bytes.size() : table.VirtualAddress;
    }

    std::string StringAt(DWORD rva) const {
        const size_t offset = OffsetOf(rva);
        if (offset == 0 || offset >= m_bytes.size())
            return "<outside the image>";
        return std::string(m_bytes.c_str() + offset,
                           strnlen(m_bytes.c_str() + offset, m_bytes.size() - offset));
    }

    std::string m_bytes;
    const IMAGE_NT_HEADERS32* m_nt = nullptr;
    std::vector<IMAGE_SECTION_HEADER> m_sections;
};

TEST_F(PeImage, AslrAndDepAreOn) {
    EXPECT_EQ(m_nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(m_nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    const WORD flags = m_nt->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << "no ASLR (dynamic base)";
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << "no DEP (NX compatible)";
    EXPECT_FALSE(m_nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        << "relocations stripped: the loader cannot move the image";
}

// Without a sound relocation table the loader cannot honour the dynamic base: it walks the
// blocks, so they must fill the directory exactly and point into the image.
TEST_F(PeImage, RelocationsAreThereAndSound) {
    const IMAGE_DATA_DIRECTORY& relocations = Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    ASSERT_GT(relocations.Size, 0u) << "no base relocation directory";
    const IMAGE_SECTION_HEADER* reloc = Section(".reloc");
    ASSERT_NE(reloc, nullptr) << "no .reloc section";
    EXPECT_EQ(relocations.VirtualAddress, reloc->VirtualAddress);
    ASSERT_LE(relocations.Size, reloc->SizeOfRawData);
    ASSERT_LE(reloc->PointerToRawData + relocations.Size, m_bytes.size());

    const char* data = m_bytes.data() + reloc->PointerToRawData;
    DWORD walked = 0;
    int absolute = 0;
    while (walked < relocations.Size) {
        ASSERT_GE(relocations.Size - walked, sizeof(IMAGE_BASE_RELOCATION)) << "at " << walked;
        IMAGE_BASE_RELOCATION block;
        std::memcpy(&block, data + walked, sizeof block);
        ASSERT_GE(block.SizeOfBlock, sizeof block) << "block at " << walked;
        ASSERT_EQ(block.SizeOfBlock % 4, 0u) << "block at " << walked;
        ASSERT_LE(block.SizeOfBlock, relocations.Size - walked) << "block at " << walked;
        const DWORD entries = (block.SizeOfBlock - sizeof block) / sizeof(WORD);
        for (DWORD i = 0; i < entries; ++i) {
            WORD entry;
            std::memcpy(&entry, data + walked + sizeof block + i * sizeof(WORD), sizeof entry);
            const int type = entry >> 12;
            if (type == IMAGE_REL_BASED_ABSOLUTE)
                continue; // padding
            EXPECT_EQ(type, IMAGE_REL_BASED_HIGHLOW) << "block at " << walked;
            const DWORD target = block.VirtualAddress + (entry & 0x0FFF);
            EXPECT_NE(OffsetOf(target), 0u) << "relocation of RVA " << target << " outside";
            ++absolute;
        }
        walked += block.SizeOfBlock;
    }
    EXPECT_GT(absolute, 0);
}

// Two builds of one commit give the same bytes: no link time in the header, and so one check
// sum, which is still the right one for the file.
TEST_F(PeImage, HeaderIsTheSameInEveryBuild) {
    EXPECT_EQ(m_nt->FileHeader.TimeDateStamp, 0u);
    DWORD inHeader = 0;
    DWORD computed = 0;
    ASSERT_EQ(::MapFileAndCheckSumA(LauncherPath().c_str(), &inHeader, &computed),
              static_cast<DWORD>(CHECKSUM_SUCCESS));
    EXPECT_EQ(inHeader, m_nt->OptionalHeader.CheckSum);
    EXPECT_EQ(inHeader, computed);
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DEBUG).Size, 0u) << "a debug directory";
}

// Unsigned: no table at all. Signed: one PKCS#7 signed-data certificate, its table 8-byte
// aligned, after every section's data and ending the file, so that nothing but the signature
// was added to the image as built.
TEST_F(PeImage, CertificateTableIsAbsentOrAppendedWhole) {
    const IMAGE_DATA_DIRECTORY& table = Directory(IMAGE_DIRECTORY_ENTRY_SECURITY);
    if (table.Size == 0) {
        EXPECT_EQ(table.VirtualAddress, 0u) << "a certificate table of no size";
        return;
    }
    const size_t start = table.VirtualAddress;
    EXPECT_EQ(start + table.Size, m_bytes.size()) << "the certificate table does not end the file";
    EXPECT_EQ(start % 8, 0u) << "the certificate table is not 8-byte aligned";
    for (const IMAGE_SECTION_HEADER& section : m_sections)
        EXPECT_LE(section.PointerToRawData + section.SizeOfRawData, start)
            << NameOf(section) << " reaches into the certificate table";
    ASSERT_GE(table.Size, offsetof(WIN_CERTIFICATE, bCertificate));
    ASSERT_LE(start + table.Size, m_bytes.size());
    WIN_CERTIFICATE header;
    std::memcpy(&header, m_bytes.data() + start, offsetof(WIN_CERTIFICATE, bCertificate));
    EXPECT_EQ(header.wRevision, WIN_CERT_REVISION_2_0);
    EXPECT_EQ(header.wCertificateType, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
    EXPECT_GT(header.dwLength, offsetof(WIN_CERTIFICATE, bCertificate)) << "an empty certificate";
    EXPECT_EQ((header.dwLength + 7) / 8 * 8, table.Size) << "more than one certificate entry";
}

TEST_F(PeImage, WithinItsSizeAndImportsOnlyWindowsDlls) {
    // The budget is the image's, as built: a signature appended for a release is not counted.
    EXPECT_LE(SizeBeforeSigning(), kSizeBudget);
    // ADVAPI32 for the stack protector's random cookie (CryptGenRandom), the pipe's name
    // (RtlGenRandom) and its DACL, the others for the program itself.
    const std::set<std::string> windowsOwn = {"advapi32.dll", "gdi32.dll", "kernel32.dll",
                                              "msvcrt.dll", "user32.dll"};
    const IMAGE_DATA_DIRECTORY& imports = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_GT(imports.Size, 0u);
    std::set<std::string> found;
    for (DWORD at = imports.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const size_t offset = OffsetOf(at);
        ASSERT_NE(offset, 0u);
        ASSERT_LE(offset + sizeof(IMAGE_IMPORT_DESCRIPTOR), m_bytes.size());
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        std::memcpy(&descriptor, m_bytes.data() + offset, sizeof descriptor);
        if (descriptor.Name == 0)
            break;
        std::string name = StringAt(descriptor.Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(windowsOwn.count(name), 1u) << "imports " << name;
        found.insert(name);
    }
    for (const char* needed : {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll"})
        EXPECT_EQ(found.count(needed), 1u) << "does not import " << needed;
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delay-loaded DLLs";
}

std::string LinkMapPath() {
    const char* value = std::getenv("MORVANE_LINK_MAP");
    return value == nullptr ? "" : value;
}

// The folder that holds the map is the build tree of the exe.
std::string FolderOf(const std::string& unixPath) {
    const size_t slash = unixPath.find_last_of('/');
    return slash == std::string::npos ? "" : unixPath.substr(0, slash);
}

TEST_F(PeImage, HoldsNoPathOfTheTreesItWasBuiltIn) {
    const std::string buildTree = FolderOf(LinkMapPath());
    ASSERT_FALSE(buildTree.empty()) << "MORVANE_LINK_MAP is not set to a Unix path";
    for (const std::string& path : {std::string(MORVANE_SOURCE_DIR), buildTree}) {
        for (const std::string& form : {path, ToWindowsPath(path)})
            EXPECT_EQ(m_bytes.find(form), std::string::npos) << "the exe holds " << form;
    }
}

// What the link map says about the link.
struct LinkMap {
    std::map<std::string, std::pair<DWORD, DWORD>> sections; // name: address, size
    std::map<std::string, DWORD> symbols;                    // name: address
    std::map<std::string, std::string> definedIn;            // cross reference: defining file
    std::map<std::string, std::vector<std::string>> referencedBy;
};

LinkMap ReadLinkMap(const std::string& text) {
    static const std::regex outputSection(R"(^(\.\w+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
    static const std::regex symbol(R"(^\s+0x([0-9a-f]+)\s+(__stack_chk_\w+)\s*$)");
    static const std::regex crossReference(R"(^(\S+)\s+(\S.*?)\s*$)");
    static const std::regex reference(R"(^\s+(\S.*?)\s*$)");
    LinkMap map;
    std::istringstream lines(text);
    std::string line;
    bool inCrossReferences = false;
    std::string current;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("Cross Reference Table", 0) == 0) {
            inCrossReferences = true;
            continue;
        }
        if (!inCrossReferences) {
            if (std::regex_match(line, match, outputSection))
                map.sections[match[1]] = {std::stoul(match[2], nullptr, 16),
                                          std::stoul(match[3], nullptr, 16)};
            else if (std::regex_match(line, match, symbol))
                map.symbols[match[2]] = std::stoul(match[1], nullptr, 16);
        } else if (std::regex_match(line, match, crossReference)) {
            current = match[1];
            map.definedIn[current] = match[2];
        } else if (!current.empty() && std::regex_match(line, match, reference)) {
            map.referencedBy[current].push_back(match[1]);
        }
    }
    return map;
}

// The exe's own code, not the run-time's: the objects of this project are named *.cpp.obj.
int OwnObjects(const std::vector<std::string>& files) {
    return static_cast<int>(std::count_if(files.begin(), files.end(), [](const std::string& f) {
        return f.find(".cpp.obj") != std::string::npos;
    }));
}

TEST_F(PeImage, StackProtectorIsLinkedInStaticallyAndUsedByTheCode) {
    const std::string mapPath = LinkMapPath();
    ASSERT_FALSE(mapPath.empty()) << "MORVANE_LINK_MAP is not set";
    const LinkMap map = ReadLinkMap(ReadWholeFile(ToWindowsPath(mapPath)));

    // The map belongs to this exe: the same sections at the same places.
    const DWORD imageBase = m_nt->OptionalHeader.ImageBase;
    for (const char* name : {".text", ".rdata", ".rsrc", ".reloc"}) {
        const IMAGE_SECTION_HEADER* section = Section(name);
        ASSERT_NE(section, nullptr) << name;
        ASSERT_EQ(map.sections.count(name), 1u) << name << " is not in the map";
        const auto& [address, size] = map.sections.at(name);
        EXPECT_EQ(address, imageBase + section->VirtualAddress) << name;
        EXPECT_TRUE(size == section->Misc.VirtualSize || size == section->SizeOfRawData)
            << name << ": " << size << " in the map";
    }

    // Defined by the static library (libssp.a, not its DLL's import library libssp.dll.a) and
    // used by the program's own objects.
    for (const char* name : {"__stack_chk_fail", "__stack_chk_guard"}) {
        ASSERT_EQ(map.definedIn.count(name), 1u) << name << " is not in the cross references";
        EXPECT_NE(map.definedIn.at(name).find("libssp.a("), std::string::npos)
            << name << " comes from " << map.definedIn.at(name);
        ASSERT_EQ(map.symbols.count(name), 1u) << name << " has no address in the map";
    }
    const auto users = map.referencedBy.find("__stack_chk_fail");
    ASSERT_NE(users, map.referencedBy.end());
    const int ownUsers = OwnObjects(users->second);
    EXPECT_GE(ownUsers, 5) << "too few of the program's objects carry cookies";

    // In the code itself: direct calls (E8 rel32) of the failure routine and reads of the
    // cookie by its absolute address (which the relocations then move with the image).
    const IMAGE_SECTION_HEADER* text = Section(".text");
    ASSERT_NE(text, nullptr);
    ASSERT_LE(text->PointerToRawData + text->SizeOfRawData, m_bytes.size());
    const char* code = m_bytes.data() + text->PointerToRawData;
    const DWORD size = std::min(text->Misc.VirtualSize, text->SizeOfRawData);
    const DWORD failAt = map.symbols.at("__stack_chk_fail");
    const DWORD guardAt = map.symbols.at("__stack_chk_guard");
    int calls = 0;
    int guardReads = 0;
    for (DWORD i = 0; i + 5 <= size; ++i) {
        DWORD operand;
        std::memcpy(&operand, code + i + 1, sizeof operand);
        const DWORD next = imageBase + text->VirtualAddress + i + 5;
        if (static_cast<unsigned char>(code[i]) == 0xE8 && next + operand == failAt)
            ++calls;
        std::memcpy(&operand, code + i, sizeof operand);
        if (operand == guardAt)
            ++guardReads;
    }
    std::cout << ownUsers << " objects of the program use the cookie; the code calls "
              << "__stack_chk_fail " << calls << " times and reads __stack_chk_guard " << guardReads
              << " times\n";
    EXPECT_GE(calls, ownUsers) << "calls of __stack_chk_fail in the code";
    EXPECT_GE(guardReads, 2 * calls) << "reads of __stack_chk_guard (set and check)";
}

} // namespace

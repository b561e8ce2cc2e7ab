// The version facts of the real morvane.exe, read back the way Explorer's Properties and Task
// Manager read them: GetFileVersionInfo and VerQueryValue. The version is the project's, handed
// to this test by the build (MORVANE_VERSION and its three numbers).
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvane_test;

namespace {

// Asks for the size first, then fills a buffer of that size. An empty vector means that either
// call failed, and SetUp relies on this to tell a file without version information.
std::vector<BYTE> VersionInfoOf(const std::string& path) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
    std::vector<BYTE> info(size);
    // The buffer already has its full size here, so a failed read must clear it; otherwise a block
    // of zeros would pass SetUp's check for emptiness.
    if (size == 0 || !::GetFileVersionInfoA(path.c_str(), 0, size, info.data()))
        info.clear();
    return info;
}

// The value at subBlock, or nullptr and length 0.
const void* Query(const std::vector<BYTE>& info, const std::string& subBlock, UINT* length) {
    void* value = nullptr;
    *length = 0;
    // On success value points into info's own buffer, so the result is good only as long as that
    // vector lives unchanged.
    if (!::VerQueryValueA(info.data(), subBlock.c_str(), &value, length))
        return nullptr;
    return value;
}

// The string of the US-English, Unicode block, or "<missing>".
std::string StringOf(const std::vector<BYTE>& info, const std::string& name) {
    UINT length = 0;
    // The block's name is language and code page in hexadecimal: 0409, then 04B0, which is 1200 in
    // decimal. It is the same pair that the translation test expects.
    const void* value = Query(info, "\\StringFileInfo\\040904B0\\" + name, &length);
    if (value == nullptr)
        return "<missing>";
    const char* text = static_cast<const char*>(value);
    // The length reported for a string may count its closing null; strnlen stops before that and
    // never reads past the length.
    return std::string(text, strnlen(text, length));
}

class VersionInfo : public ::testing::Test {
protected:
    void SetUp() override {
        m_info = VersionInfoOf(LauncherPath());
        // A fatal failure here keeps the test body from running, so the tests query m_info without
        // checking it again.
        ASSERT_FALSE(m_info.empty()) << "no version information in " << LauncherPath();
    }
    std::vector<BYTE> m_info;
};

TEST_F(VersionInfo, StringsNameTheProgramItsVersionAndItsMakers) {
    const std::string version = MORVANE_VERSION;
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"ProductName", "Morvane"},          {"ProductVersion", version}, {"FileVersion", version},
        {"OriginalFilename", "morvane.exe"}, {"InternalName", "morvane"},
    };
    // A string that is absent comes back as "<missing>" and fails its own comparison, while the
    // other rows are still checked.
    for (const Case& c : cases)
        EXPECT_EQ(StringOf(m_info, c.name), c.expected) << c.name;

    const std::string description = StringOf(m_info, "FileDescription");
    EXPECT_NE(description.find("VNC desktop"), std::string::npos) << description;
    EXPECT_NE(description.find("SSH tunnel"), std::string::npos) << description;
    const std::string copyright = StringOf(m_info, "LegalCopyright");
    EXPECT_NE(copyright.find("The Morvane developers"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("MIT"), std::string::npos) << copyright;
}

TEST_F(VersionInfo, NumbersAreTheProjectVersion) {
    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query(m_info, "\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit numbers, the more significant one in the high word: 1.2.3 would
    // give high 0x00010002 and low 0x00030000, the fourth number being 0.
    const DWORD high = (MORVANE_VERSION_MAJOR << 16) | MORVANE_VERSION_MINOR;
    const DWORD low = MORVANE_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // Only flag bits that the mask marks as valid count.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
        << "a release is no debug, pre-release or private build";
}

// One translation, US English in Unicode, matching the string block and the language of the
// program's other resources.
TEST_F(VersionInfo, OneTranslationUsEnglishUnicode) {
    UINT length = 0;
    const auto* translation =
        static_cast<const WORD*>(Query(m_info, "\\VarFileInfo\\Translation", &length));
    ASSERT_NE(translation, nullptr);
    // One language and code page pair takes 4 bytes; a second translation would make it 8.
    ASSERT_EQ(length, 2 * sizeof(WORD));
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    // Mapped as data, the program's resources can be looked up without running any of its code.
    HMODULE image = ::LoadLibraryExA(LauncherPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    const WORD usEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    // Both lookups use EXPECT, so a failed one still reaches FreeLibrary.
    EXPECT_NE(::FindResourceExA(image, RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), usEnglish),
              nullptr);
    EXPECT_NE(::FindResourceExA(image, RT_GROUP_ICON, "MYICON", usEnglish), nullptr);
    ::FreeLibrary(image);
}

} // namespace

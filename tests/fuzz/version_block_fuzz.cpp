// The reading of a candidate's version block, which comes from whatever file the search finds:
// no read outside the block (AddressSanitizer, on an exact-size copy), and -pwfile only for a
// block that names PuTTY's plink at 0.77 or later, never for a batch file or a .com.
#include "fuzz_support.h"
#include "tunnel/plink_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
        memcpy(block.get(), data, size);
    ProgramVersion version;
    const bool read = ReadProgramVersion(block.get(), size, &version);
    if (!read)
        FUZZ_CHECK(!version.fixedInfo && !version.puttySuite && !version.plinkName);
    const bool pipe = ReadsPasswordFromPipe(".\\plink.exe", block.get(), size);
    FUZZ_CHECK(pipe == (read && version.fixedInfo && version.puttySuite && version.plinkName &&
                        version.fileVersionMs >= 77));
    for (const char* path : {".\\plink.bat", ".\\plink.cmd", ".\\plink.com", "plink"})
        FUZZ_CHECK(!ReadsPasswordFromPipe(path, block.get(), size));
    return 0;
}

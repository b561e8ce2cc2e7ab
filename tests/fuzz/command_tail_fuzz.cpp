// The command-line tail: whatever the process command line holds, the tail is
// a suffix of it, never starts with a blank or control character, and is what
// a plain reading of the start-up rule gives.
#include "app/command_tail.h"
#include "fuzz_support.h"

namespace {

bool ShiftJisLead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

bool EveryHighByteLeads(unsigned char b) {
    return b >= 0x80;
}

// The rule read straight off: a quoted name to the next quote that is not the
// second byte of a double-byte character (or to the end), the closing quote
// passed over; an unquoted name to the first code of 32 or less; then every
// code 1 to 32 passed over.
size_t TailStart(const std::string& line, LeadByteTest isLeadByte) {
    auto code = [&line](size_t i) { return static_cast<unsigned char>(line[i]); };
    size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        i = 1;
        while (i < line.size() && line[i] != '"') {
            const bool pair = isLeadByte != nullptr && isLeadByte(code(i)) && i + 1 < line.size();
            i += pair ? 2 : 1;
        }
        if (i < line.size())
            ++i; // the closing quote
    } else {
        while (i < line.size() && code(i) > 32)
            ++i;
    }
    while (i < line.size() && code(i) >= 1 && code(i) <= 32)
        ++i;
    return i;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the code page's lead-byte test.
    static const LeadByteTest kTests[] = {nullptr, &ShiftJisLead, &EveryHighByteLeads};
    const LeadByteTest isLeadByte = kTests[data[0] % 3];
    const std::string line = TextUpToNul(data + 1, size - 1);
    const ExactText text(line);

    const char* tail = FindCommandTail(text.get(), isLeadByte);

    FUZZ_CHECK(tail >= text.get() && tail <= text.get() + line.size());
    const size_t start = static_cast<size_t>(tail - text.get());
    FUZZ_CHECK(strlen(tail) == line.size() - start); // a suffix, to the very end
    const unsigned char first = static_cast<unsigned char>(*tail);
    FUZZ_CHECK(first == 0 || first > 32);
    FUZZ_CHECK(start == TailStart(line, isLeadByte));
    return 0;
}

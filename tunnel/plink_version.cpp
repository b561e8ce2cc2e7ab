#include "plink_version.h"

#include <string.h>

namespace {

const uint32_t kFixedInfoSignature = 0xFEEF04BD;
const size_t kFixedInfoSize = 52;
// 0.71: the first plink with the anti-spoofing stop and -no-antispoof; 0.77:
// the first with -pwfile.
const uint32_t kFirstNoAntispoofVersionMs = 71;
const uint32_t kFirstPipeVersionMs = 77;

uint32_t Word(const uint8_t* at) {
    return static_cast<uint32_t>(at[0] | (at[1] << 8));
}

uint32_t DoubleWord(const uint8_t* at) {
    return Word(at) | (Word(at + 2) << 16);
}

size_t Aligned(size_t offset) {
    return (offset + 3) & ~static_cast<size_t>(3);
}

// One node of the block: wLength, wValueLength, wType, the key in UTF-16 with
// its terminator, then the value and the children, each on a 32-bit boundary
// (offsets count from the start of the whole block, which is aligned).
struct Node {
    size_t key = 0;
    size_t value = 0;
    size_t valueEnd = 0;
    size_t children = 0;
    size_t end = 0;
};

bool ReadNode(const uint8_t* block, size_t offset, size_t limit, Node* node) {
    if (offset + 6 > limit)
        return false;
    const size_t length = Word(block + offset);
    if (length < 6 || offset + length > limit)
        return false;
    node->end = offset + length;
    node->key = offset + 6;
    size_t at = node->key;
    for (;;) {
        if (at + 2 > node->end)
            return false;
        at += 2;
        if (Word(block + at - 2) == 0)
            break;
    }
    const bool text = Word(block + offset + 4) == 1;
    // A text value's length counts characters; resource compilers disagree on
    // it, so a text is read up to its terminator and the length only bounds it.
    const size_t valueBytes = Word(block + offset + 2) * (text ? 2 : 1);
    node->value = Aligned(at);
    node->valueEnd = node->value + valueBytes < node->end ? node->value + valueBytes : node->end;
    if (node->value > node->end)
        node->value = node->valueEnd = node->end;
    node->children = Aligned(node->valueEnd);
    if (node->children > node->end)
        node->children = node->end;
    return true;
}

// Whether the UTF-16 text at offset, ending at its terminator or at end, is the ASCII text.
bool TextIs(const uint8_t* block, size_t offset, size_t end, const char* ascii) {
    for (;; ++ascii, offset += 2) {
        const uint32_t c = offset + 2 <= end ? Word(block + offset) : 0;
        if (c != static_cast<uint8_t>(*ascii))
            return false;
        if (c == 0)
            return true;
    }
}

void ReadStringTable(const uint8_t* block, const Node& table, ProgramVersion* version) {
    Node entry;
    for (size_t at = table.children; ReadNode(block, at, table.end, &entry);
         at = Aligned(entry.end)) {
        if (TextIs(block, entry.key, entry.end, "ProductName"))
            version->puttySuite = TextIs(block, entry.value, entry.end, "PuTTY suite");
        else if (TextIs(block, entry.key, entry.end, "InternalName"))
            version->plinkName = TextIs(block, entry.value, entry.end, "Plink");
    }
}

} // namespace

bool ReadProgramVersion(const uint8_t* block, size_t size, ProgramVersion* version) {
    *version = ProgramVersion();
    Node root;
    if (!ReadNode(block, 0, size, &root) || !TextIs(block, root.key, root.end, "VS_VERSION_INFO"))
        return false;
    if (root.valueEnd - root.value >= kFixedInfoSize &&
        DoubleWord(block + root.value) == kFixedInfoSignature) {
        version->fixedInfo = true;
        version->fileVersionMs = DoubleWord(block + root.value + 8);
        version->fileVersionLs = DoubleWord(block + root.value + 12);
    }
    Node child;
    for (size_t at = root.children; ReadNode(block, at, root.end, &child);
         at = Aligned(child.end)) {
        Node table;
        if (TextIs(block, child.key, child.end, "StringFileInfo") &&
            ReadNode(block, child.children, child.end, &table)) {
            ReadStringTable(block, table, version);
            break;
        }
    }
    return true;
}

TunnelClientKind TunnelClientKindOf(const char* path, const uint8_t* versionBlock, size_t size) {
    const size_t length = strlen(path);
    if (length < 4)
        return kClientPlain;
    const char* extension = path + length - 4;
    for (size_t i = 0; i < 4; ++i) {
        const char c = extension[i] >= 'A' && extension[i] <= 'Z'
                           ? static_cast<char>(extension[i] + 32)
                           : extension[i];
        if (c != ".exe"[i])
            return kClientPlain;
    }
    ProgramVersion version;
    if (versionBlock == nullptr || !ReadProgramVersion(versionBlock, size, &version) ||
        !version.fixedInfo || !version.puttySuite || !version.plinkName)
        return kClientPlain;
    if (version.fileVersionMs >= kFirstPipeVersionMs)
        return kClientPasswordPipe;
    return version.fileVersionMs >= kFirstNoAntispoofVersionMs ? kClientNoAntispoof : kClientPlain;
}

bool ReadsPasswordFromPipe(const char* path, const uint8_t* versionBlock, size_t size) {
    return TunnelClientKindOf(path, versionBlock, size) == kClientPasswordPipe;
}

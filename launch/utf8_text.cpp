#include "utf8_text.h"

#include "../app/bounded_text.h"

namespace {

bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

bool Utf16ToUtf8(const uint16_t* text, char* utf8, size_t size) {
    size_t length = 0;
    for (const uint16_t* at = text; *at != 0; ++at) {
        uint32_t code = *at;
        if (IsHighSurrogate(code) && IsLowSurrogate(at[1])) {
            ++at;
            code = 0x10000 + ((code - 0xD800) << 10) + (*at - 0xDC00);
        } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
            // What was written so far is part of a password: none of it stays.
            WipeText(utf8, size);
            return false;
        }
        const size_t bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (length + bytes >= size) {
            WipeText(utf8, size);
            return false;
        }
        static const uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (size_t i = bytes - 1; i > 0; --i) {
            utf8[length + i] = static_cast<char>(0x80 | (code & 0x3F));
            code >>= 6;
        }
        utf8[length] = static_cast<char>(kLead[bytes] | code);
        length += bytes;
    }
    if (size == 0)
        return false;
    utf8[length] = '\0';
    return true;
}

size_t FieldTextLength(uint16_t* text, size_t limit) {
    size_t length = 0;
    while (length + 1 < limit && text[length] != 0)
        ++length;
    if (length > 0 && length + 1 == limit && IsHighSurrogate(text[length - 1]))
        text[--length] = 0;
    return length;
}

void WipeWideText(uint16_t* buffer, size_t count) {
    volatile uint16_t* unit = buffer;
    for (size_t i = 0; i < count; ++i)
        unit[i] = 0;
}

#pragma once
#include <stddef.h>
#include <stdint.h>

// A password goes to the tunnel client's pipe as UTF-8, the encoding SSH
// sends passwords in; the field holds it as UTF-16.

// The most bytes that count UTF-16 units become: 3 for a unit of the basic
// plane, 4 for a surrogate pair (two units).
constexpr size_t Utf8SizeOf(size_t count) {
    return count * 3;
}

// Writes the terminated UTF-16 text as UTF-8 into utf8, terminated. False,
// with utf8 emptied, when a surrogate has no partner or the bytes do not fit.
bool Utf16ToUtf8(const uint16_t* text, char* utf8, size_t size);

// The length in units of a text read from a field of limit - 1 units: a
// high surrogate in the last place whose partner the read cut off is dropped,
// as the character does not fit.
size_t FieldTextLength(uint16_t* text, size_t limit);

// Zeroes a UTF-16 buffer so that the stores cannot be dropped as dead.
void WipeWideText(uint16_t* buffer, size_t count);

#include "bounded_text.h"

BoundedText::BoundedText(char* buffer, size_t size)
    : m_buffer(buffer), m_size(size), m_length(0), m_truncated(false) {
    if (m_size > 0)
        m_buffer[0] = '\0';
    else
        m_truncated = true;
}

BoundedText& BoundedText::AppendChar(char c) {
    if (m_length + 1 < m_size) {
        m_buffer[m_length++] = c;
        m_buffer[m_length] = '\0';
    } else {
        m_truncated = true;
    }
    return *this;
}

BoundedText& BoundedText::Append(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        AppendChar(text[i]);
    return *this;
}

BoundedText& BoundedText::Append(const char* text) {
    while (*text != '\0')
        AppendChar(*text++);
    return *this;
}

BoundedText& BoundedText::AppendDecimal(int32_t value) {
    // Work in unsigned so that the most negative value has a magnitude too.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        AppendChar('-');
    while (count > 0)
        AppendChar(digits[--count]);
    return *this;
}

bool CopyText(char* destination, size_t size, const char* text) {
    BoundedText copy(destination, size);
    copy.Append(text);
    return !copy.Truncated();
}

void WipeText(char* buffer, size_t size) {
    volatile char* bytes = buffer;
    for (size_t i = 0; i < size; ++i)
        bytes[i] = '\0';
}

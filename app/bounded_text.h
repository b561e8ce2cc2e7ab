#pragma once
#include <stddef.h>
#include <stdint.h>

// Composes a NUL-terminated text in a caller's fixed buffer. Everything that
// does not fit is dropped and remembered, so no caller can write past its
// buffer and a caller that must not lose text can ask whether any was lost.
class BoundedText {
public:
    BoundedText(char* buffer, size_t size);

    BoundedText& Append(const char* text);
    BoundedText& Append(const char* text, size_t length);
    BoundedText& AppendChar(char c);
    BoundedText& AppendDecimal(int32_t value);

    const char* c_str() const { return m_buffer; }
    size_t Length() const { return m_length; }
    bool Truncated() const { return m_truncated; }

private:
    char* m_buffer;
    size_t m_size;
    size_t m_length;
    bool m_truncated;
};

// Copies at most size - 1 characters of text and terminates; returns false when
// the text had to be cut.
bool CopyText(char* destination, size_t size, const char* text);

// Zeroes a buffer through a volatile pointer, so that the compiler cannot drop
// the stores as dead: for buffers that held a password.
void WipeText(char* buffer, size_t size);

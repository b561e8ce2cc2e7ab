#pragma once
// Shared helpers of the fuzz targets: a property check that stops the run so
// libFuzzer keeps the input, and exact-size copies of the input so that
// AddressSanitizer sees any read past a text's terminating NUL.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);      \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

// A NUL-terminated text in a heap block of exactly its size.
class ExactText {
public:
    explicit ExactText(const std::string& text)
        : m_size(text.size() + 1), m_block(new char[m_size]) {
        memcpy(m_block.get(), text.c_str(), m_size);
    }
    char* get() const { return m_block.get(); }
    size_t size() const { return m_size; }

private:
    size_t m_size;
    std::unique_ptr<char[]> m_block;
};

// The input up to its first NUL byte: what a C string made from it holds.
inline std::string TextUpToNul(const uint8_t* data, size_t size) {
    const void* nul = memchr(data, 0, size);
    size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    return std::string(reinterpret_cast<const char*>(data), length);
}

// The input split at its NUL bytes; n NUL bytes give n + 1 pieces.
inline std::vector<std::string> PiecesBetweenNuls(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[i]);
    }
    return pieces;
}

// Whether a fixed-size field holds a NUL, i.e. its text ends inside it.
inline bool EndsInside(const char* field, size_t size) {
    return memchr(field, 0, size) != nullptr;
}

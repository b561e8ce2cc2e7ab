#include "decimal.h"

static bool IsCrtSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t DecimalValue(const char* text) {
    while (IsCrtSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10u + static_cast<uint32_t>(*text++ - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

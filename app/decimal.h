#pragma once
#include <stdint.h>

// The C run-time's atoi, exactly: leading white space, one optional sign, then
// decimal digits accumulated in 32 bits without overflow detection, so values
// beyond the 32-bit range wrap around as two's complement.
int32_t DecimalValue(const char* text);

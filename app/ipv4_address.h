#pragma once
#include <stdint.h>

// The classic IPv4 text conversion (inet_addr): one to four parts separated by
// points, each decimal, octal after a leading 0 or hexadecimal after 0x/0X.
// In a.b.c.d every part is a byte; in a.b.c the last part fills two bytes, in
// a.b three, and a single part all four. White space after a part ends the
// text. Returns false for anything else.
bool ParseIpv4Text(const char* text, uint32_t* hostOrderAddress);

// The launcher's address check: valid unless the conversion fails or yields
// the failure value itself, 255.255.255.255 in any spelling.
bool IsAcceptedIpv4Text(const char* text);

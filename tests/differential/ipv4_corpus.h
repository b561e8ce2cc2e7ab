#pragma once
// The texts on which the launcher's IPv4 rule is compared with the platforms'
// own conversions: fixed cases, every short text over a small alphabet, and
// generated ones (parts in decimal, octal and hexadecimal of every size, empty
// and overlong parts, junk before and after). Always the same texts, in the
// same order.
#include <string>
#include <vector>

std::vector<std::string> Ipv4Corpus();

// One text a line, as hexadecimal bytes (an empty line for the empty text),
// so that blanks, control characters and high bytes travel unharmed.
std::string HexOf(const std::string& text);
bool TextOfHex(const std::string& hex, std::string* text);

// The text in C notation, for reports.
std::string Quoted(const std::string& text);

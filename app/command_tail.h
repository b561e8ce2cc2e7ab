#pragma once

// The command-line tail: the process command line less the program name and
// the blanks and control characters after it. A quoted program name may hold
// double-byte characters whose second byte looks like a quote, so the caller
// supplies the system's lead-byte test for the active ANSI code page.
typedef bool (*LeadByteTest)(unsigned char byte);

const char* FindCommandTail(const char* commandLine, LeadByteTest isLeadByte);

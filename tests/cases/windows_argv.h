#pragma once
#include <string>
#include <vector>

// How a Windows program's C run-time splits its command line into argv, used
// to check that the launcher's command lines give the started programs the
// intended words. The program name has its own rule (quotes toggle,
// backslashes are plain); after it, 2n backslashes before a quote give n and
// the quote toggles quoting, 2n+1 give n and a literal quote, other
// backslashes are plain. Inside quotes a doubled quote is a literal quote:
// the newer run-times stay quoted after it, the older ones (and
// CommandLineToArgvW) leave the quotes.
enum class DoubledQuote { StaysQuoted, EndsQuotes };

std::vector<std::string> SplitWindowsCommandLine(const std::string& line,
                                                 DoubledQuote doubled = DoubledQuote::StaysQuoted);

/*
 * Splits a command line into words by the quoting rules of the Microsoft C run-time: first the
 * program name, then the arguments, with one index moving through the line. The result has at
 * least one word, since the name is added even when it is empty.
 */
#include "windows_argv.h"

std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    // The program name: quotes toggle, backslashes are literal.
    std::string name;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t'))
            break;
        name += c;
    }
    words.push_back(name);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                // Backslashes are halved only before a quote: two give one backslash and an active
                // quote, three give one backslash and a literal quote.
                if (i < line.size() && line[i] == '"') {
                    word.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        word += '"';
                        continue;
                    }
                    --i; // let the quote be handled below
                    continue;
                }
                word.append(n, '\\');
                // The loop's own increment then moves on to the character after the backslashes.
                --i;
                continue;
            }
            if (c == '"') {
                // Inside quotes a doubled quote gives one literal quote, and the quoted part goes
                // on.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    word += '"';
                    ++i;
                    continue;
                }
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            word += c;
        }
        words.push_back(word);
    }
    return words;
}

/*
 * Reads the line once, left to right, with one index shared by both stages: the program name
 * first, then the arguments, each stage with its own treatment of quotes and backslashes. The
 * result has at least one word, since the name is stored even when empty.
 */
#include "windows_argv.h"

std::vector<std::string> SplitWindowsCommandLine(const std::string& line, DoubledQuote doubled) {
    std::vector<std::string> words;
    size_t i = 0;
    bool quoted = false;
    std::string name;
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else
            name += line[i];
    }
    words.push_back(name);
    quoted = false;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == line.size())
            return words;
        std::string word;
        while (i < line.size()) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Three backslashes and a quote give one backslash here, and the odd one left
                // makes the quote literal.
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    word += '"';
                    ++i;
                    quoted = doubled == DoubledQuote::StaysQuoted;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            word.append(backslashes, '\\');
            // Blanks end a word outside quotes; an unclosed quote runs on to the end of the line.
            if (i == line.size() || (!quoted && (line[i] == ' ' || line[i] == '\t')))
                break;
            word += line[i++];
        }
        words.push_back(word);
    }
}

#include "command_line.h"

static bool NeedsQuotes(const char* word) {
    if (*word == '\0')
        return true;
    for (; *word != '\0'; ++word) {
        if (*word == ' ' || *word == '\t' || *word == '"')
            return true;
    }
    return false;
}

static void AppendBackslashes(BoundedText* line, size_t count) {
    for (size_t i = 0; i < count; ++i)
        line->AppendChar('\\');
}

void AppendCommandWord(BoundedText* line, const char* word) {
    if (NeedsQuotes(word))
        AppendQuotedCommandWord(line, word);
    else
        line->Append(word);
}

void AppendQuotedCommandWord(BoundedText* line, const char* word) {
    line->AppendChar('"');
    for (const char* p = word;; ++p) {
        size_t backslashes = 0;
        while (*p == '\\') {
            ++backslashes;
            ++p;
        }
        if (*p == '\0') {
            // Before the closing quote every backslash is doubled.
            AppendBackslashes(line, backslashes * 2);
            break;
        }
        if (*p == '"') {
            AppendBackslashes(line, backslashes * 2 + 1);
        } else {
            AppendBackslashes(line, backslashes);
        }
        line->AppendChar(*p);
    }
    line->AppendChar('"');
}

bool JoinCommandWords(const char* const* words, int count, char* lineBuffer, size_t size) {
    BoundedText line(lineBuffer, size);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            line.AppendChar(' ');
        AppendCommandWord(&line, words[i]);
    }
    return !line.Truncated();
}

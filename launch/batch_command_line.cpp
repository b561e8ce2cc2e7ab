#include "batch_command_line.h"

#include "../app/bounded_text.h"
#include "command_line.h"
#include "crt_errno.h"

#include <string.h>

namespace {

const char kInterpreterStart[] = "cmd.exe /d /e:ON /v:OFF /s /c \"";

bool IsPlainCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && strchr("#$*+-./:?@\\_", c) != nullptr;
}

bool NeedsQuotes(const char* word) {
    if (*word == '\0')
        return true;
    for (const char* p = word; *p != '\0'; ++p) {
        if (!IsPlainCharacter(*p))
            return true;
    }
    // A closing quote a wrapper adds ("%~1") must not be escaped by it.
    return word[strlen(word) - 1] == '\\';
}

} // namespace

int32_t BatchTextRefusal(const char* text) {
    for (; *text != '\0'; ++text) {
        switch (*text) {
        case '"':
            return kRefusedDoubleQuote;
        case '%':
            return kRefusedPercentSign;
        case '\r':
        case '\n':
            return kRefusedLineBreak;
        default:
            break;
        }
    }
    return kCrtNoError;
}

int32_t BuildBatchCommandLine(const char* script, const char* const* words, int count,
                              char* lineBuffer, size_t size) {
    BoundedText line(lineBuffer, size);
    int32_t refusal = BatchTextRefusal(script);
    for (int i = 0; i < count && refusal == kCrtNoError; ++i)
        refusal = BatchTextRefusal(words[i]);
    if (refusal != kCrtNoError)
        return refusal;

    line.Append(kInterpreterStart).AppendChar('"').Append(script).AppendChar('"');
    for (int i = 0; i < count; ++i) {
        line.AppendChar(' ');
        // A word holds no double quote (refused above): quoting it only
        // doubles the backslashes before the closing quote.
        if (NeedsQuotes(words[i]))
            AppendQuotedCommandWord(&line, words[i]);
        else
            line.Append(words[i]);
    }
    line.AppendChar('"');
    return line.Truncated() ? kCrtE2BIG : kCrtNoError;
}

#include "viewer_words.h"

#include "../app/bounded_text.h"
#include "command_line.h"

const char kViewerProgram[] = "vncviewer.exe";

void ComposeViewerWords(int32_t viewerNumber, ViewerWords* words) {
    BoundedText(words->target, sizeof words->target)
        .Append("localhost:")
        .AppendDecimal(viewerNumber);
    words->list[0] = kViewerProgram;
    words->list[1] = words->target;
}

bool BuildViewerCommandLine(int32_t viewerNumber, char* line, size_t size) {
    ViewerWords words;
    ComposeViewerWords(viewerNumber, &words);
    return JoinCommandWords(words.list, kViewerWordCount, line, size);
}

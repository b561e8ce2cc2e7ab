#pragma once
#include "../app/bounded_text.h"

// Room for a command line of the launcher's starts, the terminator included.
const size_t kCommandLineSize = 1024;

// Appends one word to a Windows command line so that the started program's
// argument parsing gives the word back unchanged: a word that is empty or
// holds a blank, a tab or a double quote is quoted (backslashes before a quote
// doubled, the quote escaped); every other word is appended byte for byte.
void AppendCommandWord(BoundedText* line, const char* word);
// Appends the word in double quotes, escaped as above, whatever it holds.
void AppendQuotedCommandWord(BoundedText* line, const char* word);

// Joins the words with one blank between neighbours, each as above.
bool JoinCommandWords(const char* const* words, int count, char* line, size_t size);

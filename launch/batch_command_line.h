#pragma once
#include <stddef.h>
#include <stdint.h>

// The command line for a batch file (.bat, .cmd). Windows runs a batch file in
// the command interpreter, which reads the line by its own rules: & | < > ^ ( )
// outside double quotes are its syntax, %NAME% is expanded everywhere, and \"
// is no escape to it. A wrapper that hands its arguments on (%*) has them read
// by cmd once more, and then by the wrapped program's C run-time.
//
// The interpreter is started as CreateProcess documents it, with AutoRun
// commands off (/d), command extensions on (/e:ON: %* needs them), delayed
// expansion off (/v:OFF: '!' stays plain) and the outer quotes always stripped
// by the one fixed rule (/s):
//   cmd.exe /d /e:ON /v:OFF /s /c ""SCRIPT" WORD ..."
// Each word that is empty, ends in a backslash or holds anything but letters,
// digits and # $ * + - . / : ? @ \ _ goes in double quotes, inside which both
// readings take it literally; backslashes before the closing quote are doubled
// for the run-time. What no quoting carries intact is refused: a double quote
// (it ends cmd's quoting, and the doubled "" reads differently between the
// run-times), a percent sign (expanded inside quotes too) and a line break
// (it ends cmd's command).

// 0 when every character of text can be carried, else the refusal
// (crt_errno.h) for the first one that cannot.
int32_t BatchTextRefusal(const char* text);

// Builds the interpreter's command line that runs script with the words.
// Returns 0, the refusal for the script's path or the first word that cannot
// be carried (line then holds nothing), or kCrtE2BIG when it does not fit.
int32_t BuildBatchCommandLine(const char* script, const char* const* words, int count, char* line,
                              size_t size);

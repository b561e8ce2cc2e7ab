#pragma once
#include <map>
#include <string>
#include <vector>

// A small model of the Windows command interpreter running a batch wrapper:
//   cmd.exe SWITCHES /c COMMAND
// where COMMAND names a batch file whose one line is  @"CLIENT" %*
// (or  @"CLIENT" "%~1" "%~2" ..., see WrapperForm)
// The model reads the interpreter's switches; strips the outer quotes (/s);
// expands %NAME% as cmd does on its command line (a name that is not set stays,
// and its closing '%' may open the next one); drops carriage returns and ends
// the command at a line feed; reads quotes, carets and the operators
// & | < > ( ) as cmd does. It then expands %* (or the parameters, split at
// blanks, tabs, ',', ';' and '=' outside quotes) in the wrapper's line, once,
// not read again for '%'; reads that line once more, and, when delayed
// expansion may be on, expands !NAME! and drops a lone '!'.
// Whatever would run another command, redirect, open a block, lose text or
// depend on the machine's settings is reported as a problem.
struct CmdRun {
    std::vector<std::string> problems;
    std::string script;     // the batch file that runs
    std::string clientLine; // the command line the wrapper starts CLIENT with
};

// Variable names are compared without regard to case.
using CmdEnvironment = std::map<std::string, std::string>;

// How the wrapper hands its arguments on: all at once (%*), or each one
// without its quotes and in quotes of its own ("%~1" "%~2" ...), up to nine.
enum class WrapperForm { AllArguments, QuotedParameters };

CmdRun RunBatchWrapper(const std::string& interpreterLine, const CmdEnvironment& environment,
                       const std::string& client, WrapperForm form = WrapperForm::AllArguments);

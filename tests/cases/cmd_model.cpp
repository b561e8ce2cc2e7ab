#include "cmd_model.h"

#include <cctype>

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool Find(const CmdEnvironment& environment, const std::string& name, std::string* value) {
    for (const auto& entry : environment) {
        if (Lower(entry.first) == Lower(name)) {
            *value = entry.second;
            return true;
        }
    }
    return false;
}

bool IsDelimiter(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '=';
}

// %NAME% on the command line: a name that is set is replaced; otherwise the
// text stays and the closing '%' is read again as a possible opening one.
std::string ExpandPercent(const std::string& text, const CmdEnvironment& environment) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            result += text[i++];
            continue;
        }
        const size_t close = text.find('%', i + 1);
        if (close == std::string::npos) {
            result += text.substr(i);
            break;
        }
        const std::string name = text.substr(i + 1, close - i - 1);
        std::string value;
        if (!name.empty() && Find(environment, name, &value)) {
            result += value;
            i = close + 1;
        } else {
            result += "%" + name;
            i = close;
        }
    }
    return result;
}

// !NAME! under delayed expansion (batch context): replaced by the value or by
// nothing; a '!' without its partner is dropped.
std::string ExpandDelayed(const std::string& text, const CmdEnvironment& environment) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '!') {
            result += text[i++];
            continue;
        }
        const size_t close = text.find('!', i + 1);
        if (close == std::string::npos)
            break;
        std::string value;
        if (Find(environment, text.substr(i + 1, close - i - 1), &value))
            result += value;
        i = close + 1;
    }
    return result;
}

// Quotes and the special characters, as cmd reads a command: returns the
// text with the escaping carets removed; reports operators outside quotes.
std::string ReadSpecialCharacters(const std::string& text, const char* where,
                                  std::vector<std::string>* problems) {
    std::string result;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '^') {
            if (++i < text.size())
                result += text[i];
            continue;
        } else if (!quoted && std::string("&|<>()").find(c) != std::string::npos) {
            problems->push_back(std::string(where) + ": '" + c + "' outside quotes");
        }
        result += c;
    }
    return result;
}

// The batch parameters %1 to %9 of the arguments' text: split at the
// delimiters outside quotes, quotes kept.
std::vector<std::string> BatchParameters(const std::string& text) {
    std::vector<std::string> parameters;
    size_t i = 0;
    while (parameters.size() < 9) {
        while (i < text.size() && IsDelimiter(text[i]))
            ++i;
        if (i == text.size())
            break;
        std::string parameter;
        for (bool quoted = false; i < text.size() && (quoted || !IsDelimiter(text[i])); ++i) {
            if (text[i] == '"')
                quoted = !quoted;
            parameter += text[i];
        }
        parameters.push_back(parameter);
    }
    return parameters;
}

// %~N: the parameter without its surrounding quotes.
std::string WithoutQuotes(const std::string& parameter) {
    std::string result = parameter;
    if (!result.empty() && result.front() == '"')
        result.erase(0, 1);
    if (!result.empty() && result.back() == '"')
        result.pop_back();
    return result;
}

} // namespace

CmdRun RunBatchWrapper(const std::string& interpreterLine, const CmdEnvironment& environment,
                       const std::string& client, WrapperForm form) {
    CmdRun run;
    // The interpreter's own name, then its switches up to /c.
    size_t i = 0;
    for (bool quoted = false;
         i < interpreterLine.size() &&
         (quoted || !std::isspace(static_cast<unsigned char>(interpreterLine[i])));
         ++i) {
        if (interpreterLine[i] == '"')
            quoted = !quoted;
    }
    bool autoRunOff = false, extensionsOn = false, delayedOff = false, stripRule = false;
    bool command = false;
    while (i < interpreterLine.size() && !command) {
        while (i < interpreterLine.size() &&
               (interpreterLine[i] == ' ' || interpreterLine[i] == '\t'))
            ++i;
        size_t end = i;
        while (end < interpreterLine.size() && interpreterLine[end] != ' ' &&
               interpreterLine[end] != '\t')
            ++end;
        const std::string option = Lower(interpreterLine.substr(i, end - i));
        if (option.empty() || option[0] != '/')
            break;
        autoRunOff |= option == "/d";
        extensionsOn |= option == "/e:on";
        delayedOff |= option == "/v:off";
        stripRule |= option == "/s";
        command = option == "/c";
        i = end;
    }
    if (!command) {
        run.problems.push_back("no /c: the interpreter stays open");
        return run;
    }
    if (!autoRunOff)
        run.problems.push_back("no /d: AutoRun commands of the registry run first");
    if (!extensionsOn)
        run.problems.push_back("no /e:ON: without command extensions %* is empty");
    if (!delayedOff)
        run.problems.push_back("no /v:OFF: delayed expansion of the registry reads '!'");
    if (!stripRule)
        run.problems.push_back("no /s: which quotes stay depends on the files there");

    std::string text = interpreterLine.substr(i);
    const size_t first = text.find_first_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first);
    if (stripRule && !text.empty() && text[0] == '"') {
        text.erase(0, 1);
        const size_t last = text.rfind('"');
        if (last != std::string::npos)
            text.erase(last, 1);
    }

    text = ExpandPercent(text, environment);
    std::string withoutReturns;
    for (char c : text) {
        if (c != '\r')
            withoutReturns += c;
    }
    text = withoutReturns;
    const size_t lineFeed = text.find('\n');
    if (lineFeed != std::string::npos) {
        run.problems.push_back("a line feed ends the command");
        text.erase(lineFeed);
    }
    text = ReadSpecialCharacters(text, "command", &run.problems);

    // The command's first token names the batch file; %* is the rest, from
    // the first argument on.
    size_t at = 0;
    while (at < text.size() && IsDelimiter(text[at]))
        ++at;
    size_t rest = at;
    if (at < text.size() && text[at] == '"') {
        const size_t close = text.find('"', at + 1);
        rest = close == std::string::npos ? text.size() : close + 1;
        run.script = text.substr(at + 1, rest - at - 2);
    } else {
        while (rest < text.size() && !IsDelimiter(text[rest]))
            ++rest;
        run.script = text.substr(at, rest - at);
    }
    while (rest < text.size() && IsDelimiter(text[rest]))
        ++rest;
    const std::string allArguments = extensionsOn ? text.substr(rest) : std::string();

    // The wrapper's line, with %* in place, read once more.
    std::string line = "\"" + client + "\"";
    if (form == WrapperForm::AllArguments) {
        line += " " + allArguments;
    } else {
        for (const std::string& parameter : BatchParameters(allArguments))
            line += " \"" + WithoutQuotes(parameter) + "\"";
    }
    line = ReadSpecialCharacters(line, "wrapper", &run.problems);
    if (!delayedOff)
        line = ExpandDelayed(line, environment);
    run.clientLine = line;
    return run;
}

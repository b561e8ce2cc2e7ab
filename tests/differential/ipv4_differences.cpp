/*
 * Judges each pair of verdicts and keeps counts until a report is asked for. Compare only counts
 * agreements and files the rest under the name ClassOf finds, with a few examples. Report then
 * looks that name up in kClasses for the platform and decides whether it is allowed, so a class
 * needs both a test in ClassOf and a row in the table. Report reads what was gathered so far, so
 * the comparisons have to come first.
 */
#include "ipv4_differences.h"

#include "ipv4_corpus.h"

#include <string.h>

namespace {

const char kWhiteSpaceEnds[] = "white space ends the address";
const char kLoneBlank[] = "a lone blank is 0.0.0.0";

struct ClassInfo {
    const char* name;
    Platform platform;
    // When true, a single reachable text in the class fails the report; when false, the class is
    // allowed either way.
    bool faultWhenReachable;
    const char* reason;
};

const ClassInfo kClasses[] = {
    {kWhiteSpaceEnds, Platform::Glibc, false,
     "glibc's inet_aton stops at the first white-space character and ignores the rest; "
     "glibc is not the launcher's platform (see the Windows check for the same class)"},
    {kWhiteSpaceEnds, Platform::Windows, true,
     "Windows' inet_addr stops at the first white-space character (blank, tab, line feed, "
     "vertical tab, form feed, carriage return) and ignores the rest; the launcher's rule "
     "refuses the text, so an address piece such as \"10.0.0.1\\t250\" is rejected where the "
     "platform's verdict accepts it"},
    {kLoneBlank, Platform::Windows, false,
     "Microsoft documents that inet_addr(\" \") returns 0; an address piece never holds a "
     "blank"},
};

const ClassInfo* InfoOf(const std::string& name, Platform platform) {
    for (const ClassInfo& info : kClasses) {
        if (name == info.name && info.platform == platform)
            return &info;
    }
    return nullptr;
}

// A fixed set, whatever the locale: byte 0xa0 is not in it.
bool IsCWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

bool ReachableFromCommandLine(const std::string& text) {
    return text.size() <= 16 && text.find_first_of(" :") == std::string::npos;
}

std::string Describe(Conversion c) {
    if (!c.valid)
        return "invalid";
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u", c.address >> 24, (c.address >> 16) & 0xFF,
             (c.address >> 8) & 0xFF, c.address & 0xFF);
    return text;
}

DifferenceTally::DifferenceTally(Platform platform, const char* title)
    : m_platform(platform), m_title(title) {}

const char* DifferenceTally::ClassOf(const std::string& text, Conversion ours, Conversion theirs,
                                     Conversion (*rule)(const std::string&)) const {
    // Only texts the launcher refuses and the platform accepts can have a known class; the
    // reverse, or two different addresses, stays unclassified.
    if (ours.valid || !theirs.valid)
        return nullptr;
    size_t end = 0;
    while (end < text.size() && !IsCWhiteSpace(text[end]))
        ++end;
    if (end < text.size()) {
        const Conversion prefix = rule(text.substr(0, end));
        if (prefix.valid && prefix.address == theirs.address)
            return kWhiteSpaceEnds;
    }
    if (m_platform == Platform::Windows && text == " " && theirs.address == 0)
        return kLoneBlank;
    return nullptr;
}

void DifferenceTally::Compare(const std::string& text, Conversion ours, Conversion theirs,
                              Conversion (*rule)(const std::string&)) {
    ++m_compared;
    // Addresses count only when both are valid; two refusals agree whatever their address fields
    // hold.
    if (ours.valid == theirs.valid && (!ours.valid || ours.address == theirs.address)) {
        ++m_agreed;
        return;
    }
    const char* name = ClassOf(text, ours, theirs, rule);
    Tally& tally = m_classes[name != nullptr ? name : ""];
    ++tally.count;
    const std::string example =
        Quoted(text) + ": launcher " + Describe(ours) + ", platform " + Describe(theirs);
    if (tally.examples.size() < 6)
        tally.examples.push_back(example);
    // Kept apart so that the first six examples cannot crowd these out.
    if (ReachableFromCommandLine(text)) {
        ++tally.reachable;
        if (tally.reachableExamples.size() < 8)
            tally.reachableExamples.push_back(example);
    }
}

int DifferenceTally::Report(FILE* out) const {
    int status = 0;
    fprintf(out, "%s: %zu comparisons, %zu agree\n", m_title, m_compared, m_agreed);
    // The empty key sorts first, so unclassified differences head the list.
    for (const auto& entry : m_classes) {
        const Tally& tally = entry.second;
        const ClassInfo* info = entry.first.empty() ? nullptr : InfoOf(entry.first, m_platform);
        // A difference without a known reason is a fault even if no such text can be reached.
        const bool fault = info == nullptr || (info->faultWhenReachable && tally.reachable > 0);
        if (fault)
            status = 1;
        fprintf(out, "  %s: %zu differences, %zu of them reachable from the command line: %s\n",
                info == nullptr ? "UNCLASSIFIED" : info->name, tally.count, tally.reachable,
                info == nullptr ? "FAULT (no known reason)"
                : fault         ? "FAULT of the launcher's rule"
                                : "allowed");
        if (info != nullptr)
            fprintf(out, "    reason: %s\n", info->reason);
        const std::vector<std::string>& examples =
            fault && !tally.reachableExamples.empty() ? tally.reachableExamples : tally.examples;
        for (const std::string& example : examples)
            fprintf(out, "    e.g. %s\n", example.c_str());
    }
    fprintf(out, "%s: %s\n", m_title, status == 0 ? "passed" : "FAILED");
    return status;
}

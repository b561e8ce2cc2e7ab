#pragma once
// Compares the launcher's IPv4 rule with a platform's conversion over many
// texts and sorts every difference into a known class or none. A class is
// either allowed (with its reason) or a fault of the launcher's rule when
// the launcher can meet such a text: an address piece of its command line
// has at most 16 characters and never holds a blank or a colon.
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

enum class Platform { Glibc, Windows };

struct Conversion {
    bool valid;
    uint32_t address; // host order
};

class DifferenceTally {
public:
    DifferenceTally(Platform platform, const char* title);

    // ours: the launcher's rule on the text; theirs: the platform's verdict;
    // rule: the same launcher rule, to try on parts of the text.
    void Compare(const std::string& text, Conversion ours, Conversion theirs,
                 Conversion (*rule)(const std::string& text));

    // Prints the classes with examples; returns 0 when every difference is
    // classified and none is a fault, 1 otherwise.
    int Report(FILE* out) const;

private:
    struct Tally {
        size_t count = 0;
        size_t reachable = 0;
        std::vector<std::string> examples;
        std::vector<std::string> reachableExamples;
    };
    const char* ClassOf(const std::string& text, Conversion ours, Conversion theirs,
                        Conversion (*rule)(const std::string&)) const;

    Platform m_platform;
    const char* m_title;
    size_t m_compared = 0;
    size_t m_agreed = 0;
    std::map<std::string, Tally> m_classes; // "" holds the unclassified ones
};

// Whether the launcher can ask its rule about this text at all.
bool ReachableFromCommandLine(const std::string& text);

std::string Describe(Conversion conversion);

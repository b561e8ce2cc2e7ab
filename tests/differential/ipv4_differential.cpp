// Differential checks of the launcher's IPv4 rule (app/ipv4_address):
//   ipv4_differential glibc            against glibc's inet_aton and inet_addr
//   ipv4_differential corpus           writes the texts, one hex line each
//   ipv4_differential windows RESULTS  against Windows' inet_addr, whose
//                                      answers inet_addr_probe.exe wrote
#include "app/ipv4_address.h"
#include "ipv4_corpus.h"
#include "ipv4_differences.h"

#include <arpa/inet.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

namespace {

const size_t kLeastTexts = 10000;

Conversion Parsed(const std::string& text) {
    Conversion c{false, 0};
    c.valid = ParseIpv4Text(text.c_str(), &c.address);
    return c;
}

Conversion Accepted(const std::string& text) {
    Conversion c = Parsed(text);
    c.valid = IsAcceptedIpv4Text(text.c_str());
    return c;
}

std::vector<std::string> Corpus() {
    std::vector<std::string> corpus = Ipv4Corpus();
    if (corpus.size() < kLeastTexts) {
        fprintf(stderr, "the corpus has only %zu texts\n", corpus.size());
        exit(2);
    }
    return corpus;
}

int AgainstGlibc() {
    // The C locale, as in the launcher: white space is the six ASCII characters.
    setlocale(LC_ALL, "C");
    const std::vector<std::string> corpus = Corpus();
    DifferenceTally aton(Platform::Glibc, "ParseIpv4Text against glibc inet_aton");
    DifferenceTally addr(Platform::Glibc, "IsAcceptedIpv4Text against glibc inet_addr");
    for (const std::string& text : corpus) {
        struct in_addr in;
        const bool valid = inet_aton(text.c_str(), &in) != 0;
        aton.Compare(text, Parsed(text), Conversion{valid, valid ? ntohl(in.s_addr) : 0}, &Parsed);
        const in_addr_t raw = inet_addr(text.c_str());
        addr.Compare(text, Accepted(text), Conversion{raw != INADDR_NONE, ntohl(raw)}, &Accepted);
    }
    printf("%zu texts\n", corpus.size());
    const int first = aton.Report(stdout);
    const int second = addr.Report(stdout);
    return first | second;
}

int WriteCorpus() {
    for (const std::string& text : Corpus())
        printf("%s\n", HexOf(text).c_str());
    return 0;
}

// Each line of the results: the eight hex digits of inet_addr's value as it
// lies in memory (network order on a little-endian machine read as a
// number), a blank, and the text's hex line.
int AgainstWindows(const char* resultsPath) {
    const std::vector<std::string> corpus = Corpus();
    std::ifstream results(resultsPath);
    if (!results) {
        fprintf(stderr, "cannot read %s\n", resultsPath);
        return 2;
    }
    DifferenceTally tally(Platform::Windows, "IsAcceptedIpv4Text against Windows inet_addr");
    std::string line;
    size_t index = 0;
    while (std::getline(results, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (index >= corpus.size() || line.size() < 9 || line[8] != ' ' ||
            line.substr(9) != HexOf(corpus[index])) {
            fprintf(stderr, "results line %zu does not answer text %zu\n", index + 1, index + 1);
            return 2;
        }
        const uint32_t raw = static_cast<uint32_t>(strtoul(line.substr(0, 8).c_str(), nullptr, 16));
        const std::string& text = corpus[index++];
        tally.Compare(text, Accepted(text), Conversion{raw != 0xFFFFFFFFu, ntohl(raw)}, &Accepted);
    }
    if (index != corpus.size()) {
        fprintf(stderr, "only %zu of %zu texts were answered\n", index, corpus.size());
        return 2;
    }
    printf("%zu texts\n", corpus.size());
    return tally.Report(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "glibc") == 0)
        return AgainstGlibc();
    if (argc == 2 && strcmp(argv[1], "corpus") == 0)
        return WriteCorpus();
    if (argc == 3 && strcmp(argv[1], "windows") == 0)
        return AgainstWindows(argv[2]);
    fprintf(stderr, "usage: %s glibc | corpus | windows RESULTS\n", argv[0]);
    return 2;
}

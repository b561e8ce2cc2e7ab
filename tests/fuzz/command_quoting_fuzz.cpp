// The quoting of command-line words: the words of the input (split at its NUL
// bytes), after the tunnel client's name, joined into one command line and
// split again by a Windows program's C run-time, come back unchanged; a line
// that does not fit its buffer is reported and is a prefix of the whole line.
// The tunnel and viewer command lines, made from the first pieces as user
// name, password, address and port (each as long as its field allows), give
// the programs exactly those texts. Through a batch-file wrapper the same
// tunnel words, read by a model of cmd and then by the client's run-time,
// arrive unchanged, or the start is refused for the first character that cmd
// cannot carry.
#include "launch/batch_command_line.h"
#include "launch/command_line.h"
#include "launch/crt_errno.h"
#include "launch/viewer_words.h"
#include "tunnel/tunnel_words.h"
#include "cmd_model.h"
#include "fuzz_support.h"
#include "windows_argv.h"

namespace {

const char kProgram[] = "plink";

void CheckLaunchCommandLines(const std::vector<std::string>& pieces, uint8_t seed) {
    // A field is read with room for 45 characters; the address holds at most
    // 16 and the port text 11.
    auto piece = [&pieces](size_t i, size_t limit) {
        return i < pieces.size() ? pieces[i].substr(0, limit) : std::string();
    };
    const ExactText user(piece(0, 45));
    const ExactText password(piece(1, 45));
    const ExactText address(piece(2, 16));
    const ExactText port(piece(3, 11));
    const int32_t localPort = 6000 + seed * 128; // within 6000 to 38767
    const TunnelRequest request{user.get(), password.get(), address.get(), port.get(),
                                localPort,  nullptr,        false};

    char line[kCommandLineSize];
    FUZZ_CHECK(BuildTunnelCommandLine(request, line, sizeof line));
    const std::vector<std::string> tunnel = {kTunnelProgram,
                                             "-2",
                                             std::string(user.get()) + "@" + address.get(),
                                             "-pw",
                                             password.get(),
                                             "-L",
                                             std::to_string(localPort) + ":" + address.get() + ":" +
                                                 port.get()};
    FUZZ_CHECK(SplitWindowsCommandLine(line, DoubledQuote::StaysQuoted) == tunnel);
    FUZZ_CHECK(SplitWindowsCommandLine(line, DoubledQuote::EndsQuotes) == tunnel);

    const char* const arguments[] = {"-2", tunnel[2].c_str(), "-pw", password.get(),
                                     "-L", tunnel[6].c_str()};
    // The first double quote, percent sign or line break, in the line's order.
    int32_t refusal = kCrtNoError;
    for (const char* argument : arguments) {
        for (const char* c = argument; *c != '\0' && refusal == kCrtNoError; ++c) {
            if (*c == '"')
                refusal = kRefusedDoubleQuote;
            else if (*c == '%')
                refusal = kRefusedPercentSign;
            else if (*c == '\r' || *c == '\n')
                refusal = kRefusedLineBreak;
        }
    }
    const char kScript[] = "C:\\Tools & (more)\\plink.bat";
    const int32_t batch = BuildBatchCommandLine(kScript, arguments, 6, line, sizeof line);
    FUZZ_CHECK(batch == refusal);
    if (batch == kCrtNoError) {
        const std::string client = "C:\\PuTTY\\plink.exe";
        std::vector<std::string> received = tunnel;
        received[0] = client;
        for (WrapperForm form : {WrapperForm::AllArguments, WrapperForm::QuotedParameters}) {
            const CmdRun run =
                RunBatchWrapper(line, {{"PATH", "C:\\x&y"}, {"a", "expanded"}}, client, form);
            FUZZ_CHECK(run.problems.empty());
            FUZZ_CHECK(run.script == kScript);
            FUZZ_CHECK(SplitWindowsCommandLine(run.clientLine, DoubledQuote::StaysQuoted) ==
                       received);
            FUZZ_CHECK(SplitWindowsCommandLine(run.clientLine, DoubledQuote::EndsQuotes) ==
                       received);
        }
    }

    const int32_t viewerNumber = localPort - (seed % 2 == 0 ? 5900 : 0);
    FUZZ_CHECK(BuildViewerCommandLine(viewerNumber, line, sizeof line));
    const std::vector<std::string> viewer = {kViewerProgram,
                                             "localhost:" + std::to_string(viewerNumber)};
    FUZZ_CHECK(SplitWindowsCommandLine(line, DoubledQuote::StaysQuoted) == viewer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets a buffer size for the check of a line that does not fit.
    const size_t smallSize = data[0];
    std::vector<std::string> words = PiecesBetweenNuls(data + 1, size - 1);
    CheckLaunchCommandLines(words, data[0]);
    words.insert(words.begin(), kProgram);
    std::vector<ExactText> texts;
    std::vector<const char*> pointers;
    size_t worst = 1;
    for (const std::string& word : words) {
        texts.emplace_back(word);
        worst += 2 * word.size() + 3;
    }
    for (const ExactText& text : texts)
        pointers.push_back(text.get());
    const int count = static_cast<int>(pointers.size());

    std::vector<char> line(worst);
    FUZZ_CHECK(JoinCommandWords(pointers.data(), count, line.data(), line.size()));
    FUZZ_CHECK(EndsInside(line.data(), line.size()));
    const std::string joined(line.data());
    FUZZ_CHECK(SplitWindowsCommandLine(joined, DoubledQuote::StaysQuoted) == words);
    FUZZ_CHECK(SplitWindowsCommandLine(joined, DoubledQuote::EndsQuotes) == words);

    if (smallSize > 0) {
        std::vector<char> small(smallSize);
        const bool fits = JoinCommandWords(pointers.data(), count, small.data(), small.size());
        FUZZ_CHECK(EndsInside(small.data(), small.size()));
        FUZZ_CHECK(fits == (joined.size() < smallSize));
        FUZZ_CHECK(joined.compare(0, strlen(small.data()), small.data()) == 0);
    }
    return 0;
}

// A password in any script, typed into the password field as the keyboard delivers it (one
// WM_CHAR a UTF-16 unit into the field's queue), then Ok: the stand-in of plink 0.78 reads it
// from the pipe as UTF-8, byte for byte, then the line end; the stand-in of plink 0.76, a
// plink.exe without a version resource and one wrapped in plink.bat get it on their command
// line in the ANSI code page, or, when the code page cannot hold it, a message says so and
// nothing starts. Half a surrogate pair is refused before anything starts, whatever the client.
// The field masks what it holds and takes as many characters of any script as of ASCII.
//
// The ANSI column is code page 1252's, Wine's for an English locale (the tests' prefixes run
// with LANG=C.UTF-8, which Wine takes for English); the test checks that this is the code page.
#include "launch_scene.h"
#include "named_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>

using namespace morvane_test;

namespace {

std::string Modules(const std::vector<StartRecord>& records) {
    std::string list;
    for (const StartRecord& record : records)
        list += " [" + record.module + " " + record.cmdline + "]";
    return list;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
        text += ' ';
    }
    return text;
}

// The word after name in the client's words, or nullopt.
std::optional<std::string> WordAfter(const StartRecord& record, const std::string& name) {
    const auto at = std::find(record.argv.begin(), record.argv.end(), name);
    if (at == record.argv.end() || at + 1 == record.argv.end())
        return std::nullopt;
    return *(at + 1);
}

enum class Client {
    kPlink078,
    kPlink076,
    kPlainPlink,   // the stand-in without a version resource as plink.exe
    kBatchWrapper, // plink.bat that starts the stand-in without a version resource
};

// A scene with the client as plink.exe (or plink.bat) and a viewer, the launcher started,
// "alice" typed into the user-name field and the password's units into the password field.
// The sleep time is long: the tests look at the client's start only.
class PasswordText {
public:
    bool Start(Client client) {
        switch (client) {
        case Client::kPlink078:
        case Client::kPlink076:
            m_scene.PlaceProgram(m_scene.WorkDir(), "plink.exe",
                                 client == Client::kPlink078 ? Plink078Path() : Plink076Path());
            break;
        case Client::kPlainPlink:
            m_scene.PlaceStandin(m_scene.WorkDir(), "plink.exe");
            break;
        case Client::kBatchWrapper: {
            const std::string folder = m_scene.Dir("PuTTY dir");
            m_scene.PlaceStandin(folder, "plink.exe");
            m_scene.PlaceFile(m_scene.WorkDir(), "plink.bat",
                              "@\"" + folder + "\\plink.exe\" %*\r\n");
            m_clientPath = "\\PuTTY dir\\plink.exe";
            break;
        }
        }
        m_scene.PlaceStandin(m_scene.WorkDir(), "vncviewer.exe");
        return m_scene.Start("127.0.0.1 20000");
    }
    // Types the units; the number of units the field then holds.
    LRESULT Type(const std::wstring& password) {
        PostChars(m_scene.Control(kUserName), "alice");
        PostWideChars(m_scene.Control(kPassword), password);
        m_scene.Settle();
        return WideTextLength(m_scene.Control(kPassword));
    }
    // Ok, and the client's record, or null after a failure.
    const StartRecord* OkAndClient() {
        m_scene.ClickOk();
        if (!m_scene.WaitForRecords(1)) {
            ADD_FAILURE() << "the client did not start: " << m_scene.Launcher().Describe();
            return nullptr;
        }
        m_records = m_scene.Records();
        const StartRecord* client = FindStart(m_records, m_clientPath);
        EXPECT_NE(client, nullptr) << Modules(m_records);
        return client;
    }
    // Ok, and the start error box with that text, with nothing started while it is shown nor
    // after it is closed; the window stays with the password in its field.
    void OkAndRefusal(const std::string& text, LRESULT units) {
        m_scene.ClickOk();
        HWND box = m_scene.Launcher().WaitForMessageBox();
        ASSERT_NE(box, nullptr) << m_scene.Launcher().Describe() << Modules(m_scene.Records());
        ExpectStartError(m_scene, box, text);
        EXPECT_TRUE(m_scene.Records().empty()) << Modules(m_scene.Records());
        EXPECT_TRUE(m_scene.StandinProcesses().empty());
        ASSERT_TRUE(PressOk(box));
        ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }));
        m_scene.Settle();
        EXPECT_TRUE(m_scene.Launcher().Running());
        EXPECT_TRUE(m_scene.Records().empty()) << Modules(m_scene.Records());
        EXPECT_TRUE(m_scene.StandinProcesses().empty());
        EXPECT_EQ(WideTextLength(m_scene.Control(kPassword)), units);
    }
    LaunchScene& Scene() { return m_scene; }

private:
    LaunchScene m_scene;
    std::string m_clientPath = "\\work\\plink.exe";
    std::vector<StartRecord> m_records;
};

struct WordCase {
    const char* name;
    std::wstring typed;                // UTF-16 units, as typed
    std::string utf8;                  // what the pipe carries, before the line end
    std::optional<std::string> cp1252; // the ANSI text; nullopt: the code page lacks a letter
};

MORVANE_PRINTS_NAME(WordCase)

// A letter beyond the basic plane is typed as two units.
static_assert(sizeof(L"\U0001F511") == 3 * sizeof(wchar_t), "wchar_t holds UTF-16 units");

const WordCase kWords[] = {
    {"Ascii", L"plain 7", "plain 7", std::string("plain 7")},
    {"UmlautSharpSAcuteEuro", L"Gr\u00fc\u00dfe \u00e9 \u20ac5",
     "Gr\xc3\xbc\xc3\x9f"
     "e \xc3\xa9 \xe2\x82\xac"
     "5",
     std::string("Gr\xfc\xdf"
                 "e \xe9 \x80"
                 "5")},
    {"PolishAndHungarian", L"\u0141\u00f3d\u017a \u0151",
     "\xc5\x81\xc3\xb3"
     "d\xc5\xba \xc5\x91",
     std::nullopt},
    // A letter whose best fit in the code page would be a plain l.
    {"SmallLWithStroke", L"z\u0142oty", "z\xc5\x82oty", std::nullopt},
    {"Cyrillic", L"\u0416\u0443\u043a 7", "\xd0\x96\xd1\x83\xd0\xba 7", std::nullopt},
    {"Greek", L"\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2",
     "\xce\xba\xcf\x89\xce\xb4\xce\xb9\xce\xba\xcf\x8c\xcf\x82", std::nullopt},
    {"Cjk", L"\u5bc6\u7801\u53e3\u4ee4", "\xe5\xaf\x86\xe7\xa0\x81\xe5\x8f\xa3\xe4\xbb\xa4",
     std::nullopt},
    {"EmojiAsASurrogatePair", L"key \U0001F511!", "key \xf0\x9f\x94\x91!", std::nullopt},
};

void ExpectAnsiCodePage1252() {
    ASSERT_EQ(::GetACP(), 1252u) << "the ANSI column of the table is code page 1252's";
}

class PipeWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(PipeWord, Plink078ReadsTheUtf8BytesAndTheLineEnd) {
    const WordCase& c = GetParam();
    PasswordText run;
    ASSERT_TRUE(run.Start(Client::kPlink078));
    ASSERT_EQ(run.Type(c.typed), static_cast<LRESULT>(c.typed.size()));
    EXPECT_EQ(WideTextOf(run.Scene().Control(kPassword)), c.typed) << "the field lost letters";
    const StartRecord* client = run.OkAndClient();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(WordAfter(*client, "-pwfile").has_value()) << client->cmdline;
    EXPECT_FALSE(WordAfter(*client, "-pw").has_value()) << client->cmdline;
    const std::string piped = client->Field("pipedata").value_or("(none)");
    EXPECT_EQ(piped, c.utf8 + "\n") << Hex(piped);
    EXPECT_EQ(client->cmdline.find(c.utf8), std::string::npos) << client->cmdline;
}

INSTANTIATE_TEST_SUITE_P(Words, PipeWord, ::testing::ValuesIn(kWords), morvane_cases::ByName());

// The clients that get the password on their command line.
struct CommandLineClient {
    const char* name;
    Client client;
};

MORVANE_PRINTS_NAME(CommandLineClient)

const CommandLineClient kCommandLineClients[] = {
    {"Plink076", Client::kPlink076},
    {"PlainPlink", Client::kPlainPlink},
    {"BatchWrapper", Client::kBatchWrapper},
};

class CommandLineWord : public ::testing::TestWithParam<std::tuple<CommandLineClient, WordCase>> {};

TEST_P(CommandLineWord, GetsTheAnsiTextOrAMessageAndNothingStarts) {
    const CommandLineClient& client = std::get<0>(GetParam());
    const WordCase& c = std::get<1>(GetParam());
    ExpectAnsiCodePage1252();
    PasswordText run;
    ASSERT_TRUE(run.Start(client.client));
    const LRESULT units = run.Type(c.typed);
    ASSERT_EQ(units, static_cast<LRESULT>(c.typed.size()));
    if (!c.cp1252) {
        run.OkAndRefusal("Error starting Plink: This password cannot be passed on the command "
                         "line of this plink; PuTTY's plink 0.77 or later takes it",
                         units);
        return;
    }
    const StartRecord* started = run.OkAndClient();
    ASSERT_NE(started, nullptr);
    const std::string word = WordAfter(*started, "-pw").value_or("(none)");
    EXPECT_EQ(word, *c.cp1252) << Hex(word);
    EXPECT_EQ(started->Field("pipe"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Words, CommandLineWord,
    ::testing::Combine(::testing::ValuesIn(kCommandLineClients), ::testing::ValuesIn(kWords)),
    [](const ::testing::TestParamInfo<std::tuple<CommandLineClient, WordCase>>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// The longest password the field holds: letters typed until it takes no more (it takes what
// fits its width), each letter one unit; what it took goes whole to the client.
struct Letter {
    wchar_t unit;
    const char* utf8;
    const char* cp1252; // null: not in the code page
};

const Letter kManyScripts[] = {
    {L'\u0416', "\xd0\x96", nullptr},     {L'\u03bb', "\xce\xbb", nullptr},
    {L'\u5bc6', "\xe5\xaf\x86", nullptr}, {L'\u00fc', "\xc3\xbc", "\xfc"},
    {L'\u0142', "\xc5\x82", nullptr},     {L'W', "W", "W"}};
const Letter kWestern[] = {{L'\u00fc', "\xc3\xbc", "\xfc"},
                           {L'\u00df', "\xc3\x9f", "\xdf"},
                           {L'\u20ac', "\xe2\x82\xac", "\x80"},
                           {L'W', "W", "W"}};

template <size_t N> std::wstring Cycle(const Letter (&letters)[N], size_t count) {
    std::wstring text;
    for (size_t i = 0; i < count; ++i)
        text += letters[i % N].unit;
    return text;
}

template <size_t N> std::string CycleBytes(const Letter (&letters)[N], size_t count, bool ansi) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes += ansi ? letters[i % N].cp1252 : letters[i % N].utf8;
    return bytes;
}

TEST(LongestPassword, Plink078ReadsAllThatTheFieldTookAsUtf8) {
    PasswordText run;
    ASSERT_TRUE(run.Start(Client::kPlink078));
    const LRESULT units = run.Type(Cycle(kManyScripts, 200));
    // Fewer than typed: the field is full; no more than the 45 units the launcher reads.
    ASSERT_GT(units, 10);
    ASSERT_LE(units, 45);
    const StartRecord* client = run.OkAndClient();
    ASSERT_NE(client, nullptr);
    const std::string expected = CycleBytes(kManyScripts, static_cast<size_t>(units), false);
    const std::string piped = client->Field("pipedata").value_or("(none)");
    EXPECT_EQ(piped, expected + "\n") << units << " units: " << Hex(piped);
}

TEST(LongestPassword, Plink076GetsAllThatTheFieldTookInTheAnsiCodePage) {
    ExpectAnsiCodePage1252();
    PasswordText run;
    ASSERT_TRUE(run.Start(Client::kPlink076));
    const LRESULT units = run.Type(Cycle(kWestern, 200));
    ASSERT_GT(units, 10);
    ASSERT_LE(units, 45);
    const StartRecord* client = run.OkAndClient();
    ASSERT_NE(client, nullptr);
    const std::string word = WordAfter(*client, "-pw").value_or("(none)");
    EXPECT_EQ(word, CycleBytes(kWestern, static_cast<size_t>(units), true))
        << units << " units: " << Hex(word);
}

// Half of a pair, which no keyboard makes but a program posting characters can.
struct UnpairedCase {
    const char* name;
    std::wstring typed;
    Client client;
};

MORVANE_PRINTS_NAME(UnpairedCase)

const wchar_t kHigh = 0xD83D;
const wchar_t kLow = 0xDD11;

const UnpairedCase kUnpaired[] = {
    {"HighAloneInTheMiddlePlink078", std::wstring(L"ab") + kHigh + L"cd", Client::kPlink078},
    {"LowAlonePlink078", std::wstring(L"ab") + kLow + L"cd", Client::kPlink078},
    {"HighAtTheEndPlink078", std::wstring(L"abc") + kHigh, Client::kPlink078},
    {"PairTheWrongWayRoundPlink078", std::wstring(L"a") + kLow + kHigh + L"b", Client::kPlink078},
    {"HighAloneInTheMiddlePlink076", std::wstring(L"ab") + kHigh + L"cd", Client::kPlink076},
    {"LowAtTheStartPlink076", std::wstring(1, kLow) + L"abc", Client::kPlink076},
};

class UnpairedSurrogate : public ::testing::TestWithParam<UnpairedCase> {};

TEST_P(UnpairedSurrogate, IsRefusedBeforeAnythingStarts) {
    const UnpairedCase& c = GetParam();
    PasswordText run;
    ASSERT_TRUE(run.Start(c.client));
    const LRESULT units = run.Type(c.typed);
    ASSERT_EQ(units, static_cast<LRESULT>(c.typed.size()));
    ASSERT_EQ(WideTextOf(run.Scene().Control(kPassword)), c.typed);
    run.OkAndRefusal(
        "Error starting Plink: The password holds half of a character (an unpaired surrogate)",
        units);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnpairedSurrogate, ::testing::ValuesIn(kUnpaired),
                         morvane_cases::ByName());

// The field masks a password in any script, and takes as many of its characters as of
// ASCII ones: all show as the same mask character.
TEST(PasswordField, MasksAndTakesAsManyCharactersOfAnyScript) {
    const wchar_t letters[] = {L'W', L'\u0416', L'\u5bc6', L'\u0142', L'i'};
    LRESULT counts[sizeof letters / sizeof letters[0]] = {};
    for (size_t i = 0; i < sizeof letters / sizeof letters[0]; ++i) {
        PasswordText run;
        ASSERT_TRUE(run.Start(Client::kPlink078));
        HWND field = run.Scene().Control(kPassword);
        EXPECT_EQ(PasswordCharOf(field), '*');
        counts[i] = run.Type(std::wstring(200, letters[i]));
        EXPECT_EQ(PasswordCharOf(field), '*');
        EXPECT_EQ(WideTextOf(field), std::wstring(static_cast<size_t>(counts[i]), letters[i]));
    }
    EXPECT_GT(counts[0], 10);
    EXPECT_LT(counts[0], 45);
    for (LRESULT count : counts)
        EXPECT_EQ(count, counts[0]) << "a letter's width counts: the mask is lost";
}

} // namespace

// The program search against a file system that the input makes up: every
// path looked at or started stays below 260 characters, only a candidate
// whose attributes were just read is started, nothing happens after a start
// that worked, and the calls and the result are exactly those of a plain
// reading of the search rules. The splitting of the search path is checked
// on its own too, with buffers of any size.
#include "launch/crt_errno.h"
#include "launch/program_search.h"
#include "fuzz_support.h"

#include <map>

namespace {

const char kCommandLine[] = "plink -2 user@10.0.0.1";

struct Call {
    bool start; // false: CanReadAttributes
    std::string path;
    bool operator==(const Call& o) const { return start == o.start && path == o.path; }
};

// Each path's fate is drawn from the input the first time it is asked about,
// so a path keeps its answers however often and by whom it is asked.
class MadeUpFiles : public ProgramStarter {
public:
    MadeUpFiles(const uint8_t* fates, size_t count) : m_fates(fates), m_count(count) {}

    bool CanReadAttributes(const char* path) override {
        Note(false, path);
        return Fate(path).exists;
    }
    int32_t Start(const char* path, const char* commandLine) override {
        Note(true, path);
        FUZZ_CHECK(strcmp(commandLine, kCommandLine) == 0);
        // Only the candidate whose attributes were read just before is started.
        FUZZ_CHECK(m_calls.size() >= 2);
        const Call& looked = m_calls[m_calls.size() - 2];
        FUZZ_CHECK(!looked.start && looked.path == path && Fate(path).exists);
        const int32_t error = Fate(path).startError;
        m_startedOk = error == kCrtNoError;
        return error;
    }

    std::vector<Call> m_calls;
    bool m_startedOk = false;

private:
    struct FileFate {
        bool exists;
        int32_t startError;
    };

    void Note(bool start, const char* path) {
        FUZZ_CHECK(!m_startedOk); // the search ends with a start that worked
        FUZZ_CHECK(strlen(path) < kMaxPathLength);
        m_calls.push_back({start, path});
    }
    const FileFate& Fate(const std::string& path) {
        auto found = m_files.find(path);
        if (found != m_files.end())
            return found->second;
        static const int32_t kErrors[8] = {kCrtNoError, kCrtNoError, kCrtENOENT, kCrtENOENT,
                                           kCrtENOEXEC, kCrtEACCES,  kCrtENOMEM, kCrtEINVAL};
        const uint8_t fate = m_next < m_count ? m_fates[m_next++] : 0;
        return m_files[path] = FileFate{(fate & 1) != 0, kErrors[(fate >> 1) & 7]};
    }

    const uint8_t* m_fates;
    size_t m_count;
    size_t m_next = 0;
    std::map<std::string, FileFate> m_files;
};

bool IsSlash(char c) {
    return c == '\\' || c == '/';
}

// The directories of a PATH-style list: split at ';' outside double quotes,
// the quotes dropped, empty entries left out.
std::vector<std::string> SplitSearchPath(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!entry.empty())
                entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty())
        entries.push_back(entry);
    return entries;
}

// One attempt at a path: the extension trial when its last component has no
// '.', the first candidate found the only one started. A candidate of 260
// characters or more cannot be found.
int32_t Attempt(const std::string& path, ProgramStarter* files) {
    const size_t cut = path.find_last_of("\\/:");
    const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    std::vector<std::string> extensions = {".com", ".exe", ".bat", ".cmd"};
    if (last.find('.') != std::string::npos)
        extensions = {""};
    for (const std::string& extension : extensions) {
        const std::string candidate = path + extension;
        if (candidate.size() >= kMaxPathLength)
            continue;
        if (files->CanReadAttributes(candidate.c_str()))
            return files->Start(candidate.c_str(), kCommandLine);
    }
    return kCrtENOENT;
}

int32_t Search(const std::string& name, const std::string* searchPath, ProgramStarter* files) {
    const bool bare = name.find_first_of("\\/:") == std::string::npos;
    const std::string first = bare ? ".\\" + name : name;
    int32_t error = first.size() >= kMaxPathLength ? kCrtENOENT : Attempt(first, files);
    if (error != kCrtENOENT || name.find('/') != std::string::npos || searchPath == nullptr)
        return error;
    for (const std::string& directory : SplitSearchPath(*searchPath)) {
        const std::string path = directory + (IsSlash(directory.back()) ? "" : "\\") + name;
        if (directory.size() >= kMaxPathLength || path.size() >= kMaxPathLength)
            break;
        error = Attempt(path, files);
        if (error == kCrtNoError)
            return error;
        const bool network =
            directory.size() >= 2 && IsSlash(directory[0]) && IsSlash(directory[1]);
        if (error != kCrtENOENT && !network)
            return error;
    }
    return error;
}

// NextSearchDirectory with an entry buffer of the given size, against the
// plain split: each entry ends inside the buffer, has no quote and is not
// empty, or is reported too long exactly when it does not fit.
void CheckSplitting(const std::string& list, size_t size) {
    const std::vector<std::string> expected = SplitSearchPath(list);
    const ExactText text(list);
    std::unique_ptr<char[]> entry(new char[size]);
    size_t index = 0;
    bool tooLong = false;
    const char* rest = text.get();
    while ((rest = NextSearchDirectory(rest, entry.get(), size, &tooLong)) != nullptr) {
        FUZZ_CHECK(rest >= text.get() && rest <= text.get() + list.size());
        FUZZ_CHECK(index < expected.size());
        FUZZ_CHECK(EndsInside(entry.get(), size));
        if (tooLong) {
            FUZZ_CHECK(entry[0] == '\0');
            FUZZ_CHECK(expected[index].size() >= size);
        } else {
            FUZZ_CHECK(entry[0] != '\0');
            FUZZ_CHECK(strchr(entry.get(), '"') == nullptr);
            FUZZ_CHECK(entry.get() == expected[index]);
        }
        ++index;
    }
    FUZZ_CHECK(index == expected.size());
}

} // namespace

// Input: a flag byte (bits 0-1 the name: plink, vncviewer.exe or a name of
// the input's own; bit 2: no PATH at all), a byte for the splitting check's
// buffer size, [the name, NUL,] the PATH value, NUL, then the files' fates.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const size_t entrySize = data[1] == 0 ? kMaxPathLength : data[1];
    const uint8_t* p = data + 2;
    const uint8_t* end = data + size;
    auto piece = [&p, end]() {
        const std::string text = TextUpToNul(p, static_cast<size_t>(end - p));
        p += text.size() < static_cast<size_t>(end - p) ? text.size() + 1 : text.size();
        return text;
    };
    std::string name = (flags & 3) == 0 ? "plink" : "vncviewer.exe";
    if ((flags & 3) >= 2)
        name = piece();
    const std::string searchPath = piece();
    const bool pathUnset = (flags & 4) != 0;

    const ExactText nameText(name);
    const ExactText pathText(searchPath);
    MadeUpFiles files(p, static_cast<size_t>(end - p));
    const int32_t result =
        StartProgram(nameText.get(), kCommandLine, pathUnset ? nullptr : pathText.get(), &files);

    MadeUpFiles sameFiles(p, static_cast<size_t>(end - p));
    const int32_t expected = Search(name, pathUnset ? nullptr : &searchPath, &sameFiles);
    FUZZ_CHECK(result == expected);
    FUZZ_CHECK(files.m_calls == sameFiles.m_calls);
    FUZZ_CHECK((result == kCrtNoError) == files.m_startedOk);
    // At most one start for the current directory and one for each directory.
    size_t starts = 0;
    for (const Call& call : files.m_calls)
        starts += call.start ? 1 : 0;
    FUZZ_CHECK(starts <= 1 + SplitSearchPath(searchPath).size());

    CheckSplitting(searchPath, entrySize);
    return 0;
}

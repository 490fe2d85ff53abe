#include "platform/regedit_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view Header = "REGEDIT4";
// Far above any registry file a user writes; keeps a mistaken path (a device,
// a huge file) from being read whole at start-up.
constexpr long MaxFileBytes = 16L * 1024 * 1024;
// Problems reported line by line; past this, one last line counts the rest,
// so that a file of junk cannot flood stderr at every start.
constexpr int MaxReportedProblems = 20;
// What one file may build, far above what a user writes: a file of deep
// keys or of many values then holds tens of megabytes at most, not
// gigabytes, for the life of the process.
constexpr std::size_t MaxAddedKeys = 100000;
constexpr std::size_t MaxAddedValues = 100000;
// And its keys and values take no more than this many times its size (or
// MemoryFloor, for a short file), so that a few lines of deep keys cannot
// take a hundred times their size. What a key or value takes beside its
// name and data: its tree nodes, with the allocator's rounding, on a
// 64-bit build; a file of short names takes about half the multiple.
constexpr std::size_t MemoryPerFileByte = 16;
constexpr std::size_t MemoryFloor = std::size_t(1) << 20;
constexpr std::size_t KeyCost = 192;
constexpr std::size_t ValueCost = 144;
// A name quoted in a message is cut to this, so that 20 messages stay short.
constexpr std::size_t MaxQuotedName = 64;
// Lines between two looks at whether the program is to stop.
constexpr std::size_t StopCheckLines = 4096;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 0x20);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 0x20);
        if (x != y)
            return false;
    }
    return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits and nothing else.
std::optional<DWORD> parseHex(std::string_view s, std::size_t maxDigits)
{
    if (s.empty() || s.size() > maxDigits)
        return std::nullopt;
    DWORD value = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = value << 4 | static_cast<DWORD>(d);
    }
    return value;
}

// A value line, taken apart.
struct ValueLine {
    std::string name;
    bool remove = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

class Parser {
public:
    Parser(std::string_view text, std::string_view fileName, RegistryStore &store, std::ostream &diagnostics,
           const StopRequested &stopRequested)
        : m_rest(text), m_fileName(fileName), m_store(store), m_diagnostics(diagnostics),
          m_stopRequested(stopRequested), m_memoryBudget(std::max(MemoryFloor, MemoryPerFileByte * text.size()))
    {
        // An editor may have put a UTF-8 byte order mark before the header.
        if (m_rest.substr(0, 3) == "\xEF\xBB\xBF")
            m_rest.remove_prefix(3);
    }

    int run()
    {
        const std::optional<std::string_view> header = nextLine();
        if (!header || trim(*header) != Header) {
            report(1, "the first line is not REGEDIT4", "file ignored");
            return m_problems;
        }
        while (const std::optional<std::string_view> next = nextLine()) {
            if (m_lineNumber >= m_nextStopCheck) {
                m_nextStopCheck = m_lineNumber + StopCheckLines; // continued lines count too
                if (m_stopRequested && m_stopRequested())
                    break; // the program ends: the rest would only delay it
            }
            const std::size_t number = m_lineNumber;
            const std::string_view line = trim(*next);
            if (line.empty() || line.front() == ';')
                continue;
            if (line.front() == '[')
                keyLine(number, line);
            else if (line.front() == '"' || line.front() == '@')
                valueLine(number, line);
            else
                report(number, "not a key line, a value line or a comment");
        }
        if (m_problems > MaxReportedProblems)
            m_diagnostics << m_fileName << ": " << m_problems - MaxReportedProblems
                          << " more problems not reported; their lines skipped" << std::endl;
        return m_problems;
    }

private:
    enum class Section { None, Open, Rejected };

    // The next line, without its LF, counted; none at the end of the text.
    std::optional<std::string_view> nextLine()
    {
        if (m_rest.empty())
            return std::nullopt;
        const auto end = m_rest.find('\n');
        const std::string_view line = m_rest.substr(0, end);
        m_rest.remove_prefix(end == std::string_view::npos ? m_rest.size() : end + 1);
        ++m_lineNumber;
        return line;
    }

    void report(std::size_t line, std::string_view reason, std::string_view consequence = "line skipped")
    {
        if (++m_problems <= MaxReportedProblems)
            m_diagnostics << m_fileName << ':' << line << ": " << reason << "; " << consequence << std::endl;
    }

    static std::string quoted(std::string_view name)
    {
        return '"' + std::string(name.substr(0, MaxQuotedName)) + (name.size() > MaxQuotedName ? "...\"" : "\"");
    }

    void keyLine(std::size_t number, std::string_view line)
    {
        m_section = Section::Rejected;
        constexpr std::string_view skipped = "key line and its values skipped";
        if (line.back() != ']') {
            report(number, "a key line must end with ']'", skipped);
            return;
        }
        std::string_view inner = line.substr(1, line.size() - 2);
        const bool remove = !inner.empty() && inner.front() == '-';
        if (remove)
            inner.remove_prefix(1);
        const auto cut = inner.find('\\');
        const std::string_view rootName = inner.substr(0, cut);
        const std::string_view path = cut == std::string_view::npos ? std::string_view{} : inner.substr(cut + 1);
        const PredefinedKey *root = nullptr;
        for (const PredefinedKey &candidate : PredefinedKeys)
            if (equalsNoCase(candidate.name, rootName))
                root = &candidate;
        if (!root) {
            report(number, "unknown root key " + quoted(rootName), skipped);
            return;
        }
        const RegistryStore::PathProblem problem = cut != std::string_view::npos && path.empty()
                                                       ? RegistryStore::PathProblem::EmptyLevel
                                                       : RegistryStore::checkPath(path);
        switch (problem) {
        case RegistryStore::PathProblem::None:
            break;
        case RegistryStore::PathProblem::EmptyLevel:
            report(number, "the key path has an empty level", skipped);
            return;
        case RegistryStore::PathProblem::TooDeep:
            report(number, "the key path is more than " + std::to_string(RegistryStore::MaxKeyDepth) + " levels deep",
                   skipped);
            return;
        case RegistryStore::PathProblem::NameTooLong:
            report(number,
                   "a key name is longer than " + std::to_string(RegistryStore::MaxKeyNameLength) + " characters",
                   skipped);
            return;
        }
        if (remove) {
            if (path.empty())
                report(number, "a root key cannot be deleted");
            else
                m_store.deleteKey(root->key, path);
            m_section = Section::None;
            return;
        }
        const std::size_t byCount = MaxAddedKeys - m_addedKeys;
        // The names of the keys added are charged as the whole path, at most.
        const std::size_t memoryLeft = m_memoryBudget - m_memoryTaken;
        const std::size_t byMemory = memoryLeft > path.size() ? (memoryLeft - path.size()) / KeyCost : 0;
        std::size_t added = 0;
        m_open = m_store.createKey(root->key, path, std::min(byCount, byMemory), added);
        m_addedKeys += added;
        m_memoryTaken += added > 0 ? added * KeyCost + path.size() : 0;
        if (!m_open && byMemory < byCount) {
            memoryFull(number);
        } else if (!m_open) {
            m_addedKeys = MaxAddedKeys; // no key that would fit is made after one skipped
            limitReached(m_keyLimitTold, number, "more than " + std::to_string(MaxAddedKeys) + " keys",
                         "this key line, its values and every later line that adds keys skipped");
        } else {
            m_section = Section::Open;
        }
    }

    void memoryFull(std::size_t number)
    {
        m_memoryTaken = m_memoryBudget; // nothing that would fit is added after one skipped
        limitReached(m_memoryLimitTold, number,
                     "the keys and values would take more than " + std::to_string(m_memoryBudget) +
                         " bytes of memory (" + std::to_string(MemoryPerFileByte) + " times the file's size)",
                     "this line and every later one that adds a key or a value skipped");
    }

    // A limit is told once, at the first line it skips; the lines it skips
    // after that are no problems of their own.
    void limitReached(bool &told, std::size_t number, std::string_view reason, std::string_view consequence)
    {
        if (!told)
            report(number, reason, consequence);
        told = true;
    }

    void valueLine(std::size_t number, std::string_view line)
    {
        ValueLine value;
        std::string reason;
        if (!parseValue(line, value, reason)) {
            report(number, reason);
            return;
        }
        switch (m_section) {
        case Section::None:
            report(number, "a value line before any key line (or after a deleted key)");
            return;
        case Section::Rejected:
            return; // reported with its key line
        case Section::Open:
            break;
        }
        if (value.remove) {
            m_open->deleteValue(value.name);
            return;
        }
        const bool adds = !m_open->hasValue(value.name);
        if (adds && m_addedValues == MaxAddedValues) {
            limitReached(m_valueLimitTold, number, "more than " + std::to_string(MaxAddedValues) + " values",
                         "this line and every later one that adds a value skipped");
            return;
        }
        // A value set again takes the room of the one it replaces.
        const std::size_t cost = adds ? ValueCost + value.name.size() + value.data.size() : 0;
        if (cost > m_memoryBudget - m_memoryTaken) {
            memoryFull(number);
            return;
        }
        m_memoryTaken += cost;
        m_addedValues += adds ? 1 : 0;
        m_open->setValue(value.name, value.type, std::move(value.data));
    }

    // A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
    static bool parseQuoted(std::string_view s, std::size_t &pos, std::string &out, std::string &reason)
    {
        for (++pos; pos < s.size(); ++pos) {
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                return true;
            }
            if (c == '\\') {
                if (pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
                    out += s[++pos];
                    continue;
                }
                reason = "a backslash in quotes must be followed by \\ or \"";
                return false;
            }
            out += c;
        }
        reason = "a quoted text has no closing quote";
        return false;
    }

    bool parseValue(std::string_view line, ValueLine &value, std::string &reason)
    {
        std::size_t pos = 0;
        if (line.front() == '@') {
            pos = 1;
        } else if (!parseQuoted(line, pos, value.name, reason)) {
            reason = "value name: " + reason;
            return false;
        }
        std::string_view rest = trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            reason = "'=' expected after the value name";
            return false;
        }
        rest = trim(rest.substr(1));

        if (rest == "-") {
            value.remove = true;
            return true;
        }
        if (!rest.empty() && rest.front() == '"') {
            std::size_t at = 0;
            std::string text;
            if (!parseQuoted(rest, at, text, reason))
                return false;
            if (!trim(rest.substr(at)).empty()) {
                reason = "text after the closing quote";
                return false;
            }
            value.type = REG_SZ;
            value.data.assign(text.begin(), text.end());
            value.data.push_back(0);
            return true;
        }
        if (startsWithNoCase(rest, "dword:")) {
            const auto number = parseHex(rest.substr(6), 8);
            if (!number) {
                reason = "dword: wants 1 to 8 hex digits";
                return false;
            }
            value.type = REG_DWORD;
            for (int shift = 0; shift < 32; shift += 8)
                value.data.push_back(static_cast<BYTE>(*number >> shift));
            return true;
        }
        if (startsWithNoCase(rest, "hex:")) {
            value.type = REG_BINARY;
            return parseBytes(rest.substr(4), value.data, reason);
        }
        if (startsWithNoCase(rest, "hex(")) {
            const auto close = rest.find(')');
            const auto type = close == std::string_view::npos ? std::nullopt : parseHex(rest.substr(4, close - 4), 8);
            if (!type || rest.substr(close + 1, 1) != ":") {
                reason = "hex(N): wants a type of 1 to 8 hex digits in the brackets, then ':'";
                return false;
            }
            value.type = *type;
            return parseBytes(rest.substr(close + 2), value.data, reason);
        }
        reason = "unknown data: a quoted text, dword:, hex:, hex(N): or - expected";
        return false;
    }

    // Comma-separated hex bytes; a trailing backslash continues them on the
    // next line, which is consumed.
    bool parseBytes(std::string_view first, std::vector<BYTE> &data, std::string &reason)
    {
        std::string bytes(trim(first));
        while (!bytes.empty() && bytes.back() == '\\') {
            bytes.pop_back();
            const std::optional<std::string_view> next = nextLine();
            if (!next) {
                reason = "the file ends inside a continued hex value";
                return false;
            }
            bytes += trim(*next);
        }
        std::string_view rest = bytes;
        if (!rest.empty() && rest.back() == ',')
            rest.remove_suffix(1); // left before a line break
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto byte = parseHex(trim(rest.substr(0, comma)), 2);
            if (!byte) {
                reason = "hex data wants bytes of 1 or 2 hex digits separated by commas";
                return false;
            }
            data.push_back(static_cast<BYTE>(*byte));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
            if (rest.empty()) {
                reason = "hex data ends with an empty byte";
                return false;
            }
        }
        return true;
    }

    std::string_view m_rest;      // the lines not read yet
    std::size_t m_lineNumber = 0; // of the line read last
    std::size_t m_nextStopCheck = 0;
    std::string_view m_fileName;
    RegistryStore &m_store;
    std::ostream &m_diagnostics;
    const StopRequested &m_stopRequested;
    int m_problems = 0;
    Section m_section = Section::None;
    std::optional<RegistryStore::OpenKey> m_open; // while the section is open
    std::size_t m_addedKeys = 0;
    std::size_t m_addedValues = 0;
    const std::size_t m_memoryBudget;
    std::size_t m_memoryTaken = 0;
    bool m_keyLimitTold = false;
    bool m_valueLimitTold = false;
    bool m_memoryLimitTold = false;
};

} // namespace

int applyRegeditText(std::string_view text, std::string_view fileName, RegistryStore &store, std::ostream &diagnostics,
                     const StopRequested &stopRequested)
{
    return Parser(text, fileName, store, diagnostics, stopRequested).run();
}

int applyRegeditFile(const std::string &path, RegistryStore &store, std::ostream &diagnostics,
                     const StopRequested &stopRequested)
{
    const auto unreadable = [&](int error) {
        diagnostics << path << ": cannot be read (" << std::strerror(error) << "); file ignored" << std::endl;
        return 1;
    };
    // Non-blocking, so that a FIFO or a device cannot hold start-up in open();
    // only a regular file is then read, since a read from anything else may
    // block or never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        return unreadable(errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return unreadable(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        diagnostics << path << ": not a regular file; ignored" << std::endl;
        return 1;
    }
    std::string text;
    // One allocation for a file that does not grow meanwhile, never twice
    // the file's size.
    text.reserve(static_cast<std::size_t>(std::min<off_t>(status.st_size, MaxFileBytes + 1)));
    int readError = 0;
    for (;;) {
        if (stopRequested && stopRequested()) {
            ::close(fd);
            return 0;
        }
        char chunk[65536];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
            if (static_cast<long>(text.size()) > MaxFileBytes)
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            readError = errno;
        break;
    }
    ::close(fd);
    if (readError != 0)
        return unreadable(readError);
    if (static_cast<long>(text.size()) > MaxFileBytes) {
        diagnostics << path << ": larger than " << MaxFileBytes << " bytes; file ignored" << std::endl;
        return 1;
    }
    return applyRegeditText(text, path, store, diagnostics, stopRequested);
}

} // namespace platform

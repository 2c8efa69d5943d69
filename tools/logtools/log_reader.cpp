/*
 * Turns log lines into records made of views, and maps the log file those views point into.
 * parseLine goes through a line once, left to right: stamp, level, "@src", then the keys the
 * catalogue lists for that source. The catalogue is taken apart on first use and shared by later
 * calls. Values stay text until a caller hands them to the parse functions, which take a text
 * whole or give nothing. A record's values hold only while the text lives, so a LogFile must
 * outlive the records read from it.
 */
#include "logtools/log_reader.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

namespace vemra::logtools {
namespace {

// The fixed width lets parseLine find what follows the stamp by offset. Thirteen digits stay below
// 10^13, so the 64-bit sum needs no overflow check.
constexpr std::size_t timeStampDigits = 13;

// A record of the catalogue with its keys taken apart once.
struct Entry {
    const RecordId* id = nullptr;
    std::array<std::string_view, maxKeys> keys{};
    std::size_t keyCount = 0;
};

// Looks up an Entry by "@src" value. The map's keys and each entry's keys are views of the texts
// in records::all, which must outlive it. Were two records to share a source, emplace would keep
// the first.
class Catalogue {
public:
    Catalogue() {
        for (const RecordId* id : records::all) {
            Entry entry{id, {}, 0};
            std::string_view keys = id->keys;
            // "global frame" has its space at 6: the key is "global", and "frame" is left. No
            // space follows that, so it is taken whole and the loop ends. The maxKeys test keeps
            // the index inside entry.keys.
            while (!keys.empty() && entry.keyCount < maxKeys) {
                const std::size_t space = keys.find(' ');
                entry.keys[entry.keyCount++] = keys.substr(0, space);
                keys = space == std::string_view::npos ? std::string_view{} : keys.substr(space + 1);
            }
            m_entries.emplace(id->src, entry);
        }
    }

    const Entry* find(std::string_view src) const noexcept {
        const auto found = m_entries.find(src);
        return found == m_entries.end() ? nullptr : &found->second;
    }

private:
    std::unordered_map<std::string_view, Entry> m_entries;
};

// Built on the first call, once even when several threads make it, and so independent of the order
// in which other static objects are set up.
const Catalogue& catalogue() {
    static const Catalogue instance;
    return instance;
}

// The level text at the start of `rest`, followed by a space; its length
// with that space, or 0.
std::size_t readLevel(std::string_view rest, Level& level) noexcept {
    struct Name {
        std::string_view text;
        Level level;
    };
    // Each text includes its space, so a longer word such as "INFOS " matches nothing. On no match
    // `level` keeps its value.
    static constexpr std::array<Name, 5> names{{{"INFO ", Level::info},
                                                {"WARN ", Level::warn},
                                                {"ERROR ", Level::error},
                                                {"DEBUG ", Level::debug},
                                                {"FATAL ", Level::fatal}}};
    for (const Name& name : names) {
        if (rest.starts_with(name.text)) {
            level = name.level;
            return name.text.size();
        }
    }
    return 0;
}

// Reads the value that starts at `at` (just after "="), up to the space that
// follows it or the end of the line. False when it is not a well-formed value.
bool readValue(std::string_view line, std::size_t& at, Field& field) noexcept {
    if (at < line.size() && line[at] == '"') {
        const std::size_t from = at + 1;
        std::size_t quote = from;
        for (;;) {
            quote = line.find('"', quote);
            if (quote == std::string_view::npos) return false;
            // A quote after a backslash belongs to the value. In "a\"b", counted from the opening
            // quote at 0, the quote at 3 is passed over and the one at 5 ends the value: four
            // characters from 1, and `at` becomes 6.
            if (quote > from && line[quote - 1] == '\\') {
                ++quote;
                continue;
            }
            break;
        }
        field.value = line.substr(from, quote - from);
        field.quoted = true;
        at = quote + 1;
    } else {
        // With no space left, find gives npos and min turns it into the end of the line. An empty
        // bare value is accepted.
        const std::size_t space = std::min(line.find(' ', at), line.size());
        field.value = line.substr(at, space - at);
        field.quoted = false;
        // A bare value never holds what would have made it quoted.
        if (field.value.find_first_of("\"=") != std::string_view::npos) return false;
        at = space;
    }
    // Refuses text stuck to a closing quote, as in "a"b. A bare value has already stopped at a
    // space or the end.
    return at == line.size() || line[at] == ' ';
}

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A number of at most `limit`, then exactly `rest` is what follows.
template <typename T>
std::optional<T> parseBounded(std::string_view text, std::uint64_t limit, std::string_view& rest) noexcept {
    // from_chars accepts neither a sign nor a leading blank here, and reports a number beyond 64
    // bits as an error. The limit is tested before the cast, so 65536 is refused for a 16-bit T
    // instead of becoming 0.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() || value > limit) return std::nullopt;
    // No leading zeros: the logger writes none.
    if (text[0] == '0' && end - text.data() > 1) return std::nullopt;
    rest = text.substr(static_cast<std::size_t>(end - text.data()));
    return static_cast<T>(value);
}

std::optional<HalfFrame> parseHalfFramePrefix(std::string_view text, std::string_view& rest) noexcept {
    const auto frame = parseBounded<std::uint16_t>(text, 0xFFFF, rest);
    if (!frame || !rest.starts_with(':')) return std::nullopt;
    // `rest` is both input and output: substr makes its own view before the call overwrites it.
    // "12:1 -> 13:0" leaves " -> 13:0".
    const auto half = parseBounded<std::uint16_t>(rest.substr(1), 1, rest);
    if (!half) return std::nullopt;
    return HalfFrame{*frame, *half};
}

}  // namespace

std::string_view Record::value(std::string_view key) const noexcept {
    // Stops at fieldCount because walkLines reuses one Record, and later slots may still hold
    // fields of an earlier line.
    for (std::size_t i = 0; i < fieldCount; ++i)
        if (fields[i].key == key) return fields[i].value;
    return {};
}

LineKind parseLine(std::string_view line, Record& record) noexcept {
    static constexpr std::string_view tsKey = "@ts=";
    static constexpr std::string_view levelKey = " @l=";
    static constexpr std::string_view srcKey = "@src=";
    if (!line.starts_with(tsKey)) return LineKind::foreign;
    // Covers the digit loop and the level key, 21 characters in all. From there `at` moves only
    // over text that was matched, so it never passes the end, where substr would throw and end the
    // program.
    if (line.size() < tsKey.size() + timeStampDigits + levelKey.size()) return LineKind::torn;

    std::uint64_t ts = 0;
    for (std::size_t i = tsKey.size(); i < tsKey.size() + timeStampDigits; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return LineKind::torn;
        ts = ts * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::size_t at = tsKey.size() + timeStampDigits;
    if (line.substr(at, levelKey.size()) != levelKey) return LineKind::torn;
    at += levelKey.size();
    Level level = Level::none;
    const std::size_t levelLength = readLevel(line.substr(at), level);
    if (levelLength == 0) return LineKind::torn;
    at += levelLength;

    if (line.substr(at, srcKey.size()) != srcKey) return LineKind::torn;
    at += srcKey.size();
    Field src;
    if (!readValue(line, at, src)) return LineKind::torn;
    const Entry* entry = catalogue().find(src.value);
    if (entry == nullptr) return LineKind::foreign;

    // The length test comes first and covers the space, the key and the "=". For "global" with
    // `at` at 30 the line needs 38 characters, and the value starts at 38. Fields are written
    // while the line may still prove torn, so a caller may read the record only after
    // LineKind::record.
    for (std::size_t i = 0; i < entry->keyCount; ++i) {
        const std::string_view key = entry->keys[i];
        // " key="
        if (line.size() < at + key.size() + 2 || line[at] != ' ' || line.substr(at + 1, key.size()) != key ||
            line[at + 1 + key.size()] != '=')
            return LineKind::torn;
        at += key.size() + 2;
        Field& field = record.fields[i];
        field.key = key;
        if (!readValue(line, at, field)) return LineKind::torn;
    }
    // Anything after the last expected value, such as a further key, makes the line torn.
    if (at != line.size()) return LineKind::torn;

    record.ts = ts;
    record.level = level;
    record.id = entry->id;
    record.fieldCount = entry->keyCount;
    return LineKind::record;
}

LineCounts& LineCounts::operator+=(const LineCounts& other) noexcept {
    records += other.records;
    torn += other.torn;
    foreign += other.foreign;
    return *this;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) noexcept {
    std::string_view rest;
    const auto value = parseBounded<std::uint64_t>(text, UINT64_MAX, rest);
    if (!value || !rest.empty()) return std::nullopt;
    return value;
}

std::optional<HalfFrame> parseHalfFrame(std::string_view text) noexcept {
    std::string_view rest;
    const auto half = parseHalfFramePrefix(text, rest);
    if (!half || !rest.empty()) return std::nullopt;
    return half;
}

// The first half-frame may have text after it, the second may not: "12:1 -> 13:0" gives 12:1 and
// 13:0, while a trailing space gives nothing.
std::optional<HandOver> parseHandOver(std::string_view text) noexcept {
    static constexpr std::string_view arrow = " -> ";
    std::string_view rest;
    const auto taken = parseHalfFramePrefix(text, rest);
    if (!taken || !rest.starts_with(arrow)) return std::nullopt;
    const auto next = parseHalfFrame(rest.substr(arrow.size()));
    if (!next) return std::nullopt;
    return HandOver{*taken, *next};
}

// Odd length and lack of room are refused before anything is written, but a bad digit further on
// leaves the bytes before it in `out`. "4F" gives 4 * 16 + 15 = 79. An empty text gives 0 bytes,
// not nullopt.
std::optional<std::size_t> decodeHex(std::string_view text, std::span<std::uint8_t> out) noexcept {
    if (text.size() % 2 != 0 || text.size() / 2 > out.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return text.size() / 2;
}

std::string unescape(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The ++i below steps over the escaped character. A backslash before another backslash is
        // copied as it is, and the second one is then looked at afresh.
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == 'n')) {
            text += value[++i] == 'n' ? '\n' : '"';
            continue;
        }
        text += value[i];
    }
    return text;
}

Result<LogFile> LogFile::open(std::string_view path) noexcept {
    Result<Fd> file = openPath(path, O_RDONLY | O_CLOEXEC);
    if (!file) return file.error();
    struct stat status {};
    if (::fstat(file.value().get(), &status) != 0) return fileErrorName(FileCall::stat, errno);
    // Opening a directory for reading succeeds, so it has to be turned away here.
    if (S_ISDIR(status.st_mode)) return Error::IsDir;
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of 0, so an empty file becomes a LogFile without a mapping.
    if (size == 0) return LogFile{nullptr, 0};
    // The mapping does not depend on the descriptor staying open. Its length is the size read
    // above, so lines appended later are not seen.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.value().get(), 0);
    if (data == MAP_FAILED) return Error::SystemResources;
    ::madvise(data, size, MADV_SEQUENTIAL);
    return LogFile{static_cast<const char*>(data), size};
}

// Emptying the source keeps its destructor from unmapping pages the new object now owns.
LogFile::LogFile(LogFile&& other) noexcept
    : m_data{std::exchange(other.m_data, nullptr)}, m_size{std::exchange(other.m_size, 0)} {}

LogFile::~LogFile() {
    if (m_data != nullptr) ::munmap(const_cast<char*>(m_data), m_size);
}

}  // namespace vemra::logtools

#pragma once
// The player's log read back, written from the line formats alone and sharing
// no code with the logger or the log programs: a line decoded into its header
// and fields, a logfmt record looked up by key, and a log file read while its
// writer runs, whole lines only. Tests, benchmarks and fuzz targets read logs
// through here.
//
//   std::string_view rest = output;
//   DecodedLine line;
//   if (const std::string_view error = decodeLine(Encoding::json, prefix, rest, line); !error.empty()) ...
//
//   LogReader log{path};
//   log.readNew();
//   for (const LogEntry& record : log.records()) if (record.from(src)) ... record["frame"] ...
//
// The line formats:
//   logfmt  PREFIX "@ts=" 13 digits " @l=" LEVEL " " key=value (" " key=value)* "\n"
//           value: bare (no space, '=', '"' or line feed), or "..." in which
//           \" is a double quote and \n a line feed; every other byte is itself
//   JSON    PREFIX ("{" | " " after a prefix) "\"@ts\":" 13 digits ",\"@l\":\"" LEVEL "\","
//           "key":value ("," "key":value)* "}" "\n"
//           value: digits, null, or a JSON string with the short escapes
//           \b \t \n \f \r \" \\ and \u00xx (lower case) for other control bytes

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace vemra::test {

// --- One line -----------------------------------------------------------------

enum class Form : std::uint8_t { bare, quoted, null };

struct DecodedField {
    std::string key;
    std::string value;  // decoded; "null" for Form::null
    Form form = Form::bare;
    bool operator==(const DecodedField&) const = default;
};

struct DecodedLine {
    std::string timeStamp;  // the 13 digits
    std::string level;      // "INFO", ...
    std::vector<DecodedField> fields;
    std::size_t bodySize = 0;  // bytes after the header, the closing line feed excluded
};

namespace detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline bool take(std::string_view& rest, std::string_view expected) {
    if (!rest.starts_with(expected)) return false;
    rest.remove_prefix(expected.size());
    return true;
}

inline std::string_view takeLevel(std::string_view& rest) {
    for (std::string_view level : {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"})
        if (take(rest, level)) return level;
    return {};
}

inline bool takeTimeStamp(std::string_view& rest, std::string& out) {
    if (rest.size() < 13) return false;
    for (std::size_t i = 0; i < 13; ++i)
        if (!isDigit(rest[i])) return false;
    out.assign(rest.substr(0, 13));
    rest.remove_prefix(13);
    return true;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what the encoder writes
}

inline std::string_view decodeLogfmt(std::string_view& rest, DecodedLine& line) {
    if (!take(rest, "@ts=") || !takeTimeStamp(rest, line.timeStamp)) return "logfmt header: @ts";
    if (!take(rest, " @l=")) return "logfmt header: @l";
    line.level = takeLevel(rest);
    if (line.level.empty() || !take(rest, " ")) return "logfmt header: level";
    const std::size_t bodyStart = rest.size();
    for (;;) {
        DecodedField field;
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos || equals == 0) return "logfmt field: no key=";
        field.key.assign(rest.substr(0, equals));
        if (field.key.find_first_of(" \"\n") != std::string::npos) return "logfmt field: key holds a separator";
        rest.remove_prefix(equals + 1);
        if (take(rest, "\"")) {
            field.form = Form::quoted;
            for (;;) {
                if (rest.empty()) return "logfmt quoted value: no closing quote";
                const char c = rest.front();
                rest.remove_prefix(1);
                if (c == '"') break;
                if (c == '\n') return "logfmt quoted value: raw line feed";
                if (c == '\\' && !rest.empty() && (rest.front() == '"' || rest.front() == 'n')) {
                    field.value += rest.front() == 'n' ? '\n' : '"';
                    rest.remove_prefix(1);
                    continue;
                }
                field.value += c;
            }
        } else {
            const std::size_t end = rest.find_first_of(" \n");
            if (end == std::string_view::npos) return "logfmt bare value: line does not end";
            field.value.assign(rest.substr(0, end));
            if (field.value.find_first_of("=\"") != std::string::npos) return "logfmt bare value holds = or \"";
            rest.remove_prefix(end);
        }
        line.fields.push_back(std::move(field));
        if (rest.empty()) return "logfmt: line does not end";
        const char separator = rest.front();
        if (separator == '\n') {
            line.bodySize = bodyStart - rest.size();
            rest.remove_prefix(1);
            return {};
        }
        if (separator != ' ') return "logfmt: fields not separated by one space";
        rest.remove_prefix(1);
    }
}

inline std::string_view decodeJsonString(std::string_view& rest, std::string& out) {
    if (!take(rest, "\"")) return "JSON string: no opening quote";
    for (;;) {
        if (rest.empty()) return "JSON string: no closing quote";
        const auto c = static_cast<unsigned char>(rest.front());
        rest.remove_prefix(1);
        if (c == '"') return {};
        if (c < 0x20) return "JSON string: raw control byte";
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (rest.empty()) return "JSON string: escape cut off";
        const char kind = rest.front();
        rest.remove_prefix(1);
        switch (kind) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'u': {
                if (rest.size() < 4 || !rest.starts_with("00")) return "JSON string: \\u beyond one byte";
                const int high = hexValue(rest[2]);
                const int low = hexValue(rest[3]);
                if (high < 0 || low < 0) return "JSON string: \\u without four lower-case hex digits";
                const int byte = high * 16 + low;
                // The short escapes exist for these: a \u form is not what the encoder writes.
                if (byte >= 0x20 || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r')
                    return "JSON string: \\u for a byte with a short form or no escape";
                out += static_cast<char>(byte);
                rest.remove_prefix(4);
                break;
            }
            default: return "JSON string: unknown escape";
        }
    }
}

inline std::string_view decodeJson(std::string_view& rest, bool afterPrefix, DecodedLine& line) {
    if (!take(rest, afterPrefix ? " " : "{")) return "JSON header: opening";
    if (!take(rest, "\"@ts\":") || !takeTimeStamp(rest, line.timeStamp)) return "JSON header: @ts";
    if (!take(rest, ",\"@l\":\"")) return "JSON header: @l";
    line.level = takeLevel(rest);
    if (line.level.empty() || !take(rest, "\",")) return "JSON header: level";
    const std::size_t bodyStart = rest.size();
    for (;;) {
        DecodedField field;
        if (!take(rest, "\"")) return "JSON field: no key";
        const std::size_t close = rest.find('"');
        if (close == std::string_view::npos) return "JSON field: key does not end";
        field.key.assign(rest.substr(0, close));
        rest.remove_prefix(close + 1);
        if (!take(rest, ":")) return "JSON field: no colon";
        if (rest.starts_with("\"")) {
            field.form = Form::quoted;
            if (const std::string_view error = decodeJsonString(rest, field.value); !error.empty()) return error;
        } else if (take(rest, "null")) {
            field.form = Form::null;
            field.value = "null";
        } else {
            std::size_t digits = 0;
            while (digits < rest.size() && isDigit(rest[digits])) ++digits;
            if (digits == 0) return "JSON value: not a string, number or null";
            if (digits > 1 && rest[0] == '0') return "JSON number: leading zero";
            field.value.assign(rest.substr(0, digits));
            rest.remove_prefix(digits);
        }
        line.fields.push_back(std::move(field));
        if (take(rest, ",")) continue;
        if (!take(rest, "}")) return "JSON: fields not separated by a comma";
        line.bodySize = bodyStart - rest.size();
        if (!take(rest, "\n")) return "JSON: no line feed after the closing brace";
        return {};
    }
}

}  // namespace detail

// Takes one line off the front of `rest` into `line`. Empty when it is well
// formed; otherwise what is wrong with it.
inline std::string_view decodeLine(Encoding encoding, OptionalText prefix, std::string_view& rest, DecodedLine& line) {
    if (prefix && !detail::take(rest, *prefix)) return "line does not begin with the prefix";
    if (encoding == Encoding::logfmt) return detail::decodeLogfmt(rest, line);
    // An empty prefix supplies no opening brace, so the line keeps its own.
    return detail::decodeJson(rest, prefix && !prefix->empty(), line);
}

// Every line of `output`, or the first reason one is not well formed.
struct DecodedLog {
    std::vector<DecodedLine> lines;
    std::string error;  // empty when every line is well formed
};

inline DecodedLog decodeLog(Encoding encoding, OptionalText prefix, std::string_view output) {
    DecodedLog log;
    while (!output.empty()) {
        DecodedLine line;
        const std::string_view error = decodeLine(encoding, prefix, output, line);
        if (!error.empty()) {
            log.error = "line " + std::to_string(log.lines.size() + 1) + ": " + std::string{error};
            return log;
        }
        log.lines.push_back(std::move(line));
    }
    return log;
}


// --- A logfmt record --------------------------------------------------------

// A record's fields by key: "@ts" and "@l" first, then "@src" and the rest
// as they were written, each value decoded.
struct LogEntry {
    std::vector<std::pair<std::string, std::string>> fields;

    const std::string* find(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return &v;
        return nullptr;
    }
    std::string operator[](std::string_view key) const {
        const std::string* value = find(key);
        return value != nullptr ? *value : std::string{};
    }
    bool from(std::string_view source) const { return (*this)["@src"] == source; }
    // The value of `key` as a number; -1 when the record has no such number.
    std::int64_t number(std::string_view key) const {
        const std::string* value = find(key);
        std::int64_t out = -1;
        if (value == nullptr ||
            std::from_chars(value->data(), value->data() + value->size(), out).ptr != value->data() + value->size())
            return -1;
        return out;
    }
};

using LogEntries = std::vector<LogEntry>;

// One logfmt line without its line feed; nothing when it is not a whole,
// well-formed record whose first field is "@src".
inline std::optional<LogEntry> parseRecord(std::string_view line) {
    const std::string whole = std::string{line} + "\n";
    std::string_view rest = whole;
    DecodedLine decoded;
    if (!decodeLine(Encoding::logfmt, std::nullopt, rest, decoded).empty() || !rest.empty() ||
        decoded.fields.empty() || decoded.fields.front().key != "@src")
        return std::nullopt;
    LogEntry record;
    record.fields.reserve(decoded.fields.size() + 2);
    record.fields.emplace_back("@ts", std::move(decoded.timeStamp));
    record.fields.emplace_back("@l", std::move(decoded.level));
    for (DecodedField& field : decoded.fields) record.fields.emplace_back(std::move(field.key), std::move(field.value));
    return record;
}

inline LogEntries recordsFrom(const LogEntries& records, std::string_view source) {
    LogEntries out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [&](const LogEntry& r) { return r.from(source); });
    return out;
}

inline std::size_t countFrom(const LogEntries& records, std::string_view source) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const LogEntry& r) { return r.from(source); }));
}

inline std::size_t indexOfFirst(const LogEntries& records, std::string_view source) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const LogEntry& r) { return r.from(source); });
    return static_cast<std::size_t>(found - records.begin());
}

// --- A file that grows ------------------------------------------------------

struct LogLine {
    std::string text;  // without its line feed
    bool wellFormed = false;
    std::uintmax_t lineFeedAt = 0;  // the line feed's offset in the file
};

// A log file read while its writer runs. Only whole lines count: the writer
// may be in the middle of one. The file stays open once found, so a log
// deleted mid-run is still read to its end.
class LogReader {
public:
    explicit LogReader(std::filesystem::path path) : m_path{std::move(path)} {}
    ~LogReader() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // Opens the file when it is there, without waiting for it.
    void open() {
        if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    }

    void readNew() {
        open();
        if (m_fd < 0) return;
        char buffer[65536];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            m_rest.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = m_rest.find('\n', start)) != std::string::npos; start = end + 1) {
            LogLine line{m_rest.substr(start, end - start)};
            std::optional<LogEntry> record = parseRecord(line.text);
            line.wellFormed = record.has_value();
            line.lineFeedAt = m_restAt + end;
            if (record) m_records.push_back(std::move(*record));
            m_lines.push_back(std::move(line));
        }
        m_rest.erase(0, start);
        m_restAt += start;
    }

    const LogEntries& records() const { return m_records; }
    const std::vector<LogLine>& lines() const { return m_lines; }
    // Bytes after the last line feed: a line not finished (yet, or ever).
    const std::string& unfinished() const { return m_rest; }
    std::vector<std::string> malformedLines() const {
        std::vector<std::string> out;
        for (const LogLine& line : m_lines)
            if (!line.wellFormed) out.push_back(line.text);
        return out;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::string m_rest;
    std::uintmax_t m_restAt = 0;  // m_rest's offset in the file
    std::vector<LogLine> m_lines;
    LogEntries m_records;
};

}  // namespace vemra::test

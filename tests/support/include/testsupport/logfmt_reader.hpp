#pragma once
// The player's log read back, independently of the logger: a logfmt line
// parsed into its fields, and a log file read as it grows, whole lines only.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemra::test {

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
};

using LogEntries = std::vector<LogEntry>;

// One logfmt line without its line feed; nothing when it is not a whole,
// well-formed record beginning with "@ts", "@l" and "@src".
inline std::optional<LogEntry> parseRecord(std::string_view line) {
    LogEntry record;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string_view::npos || equals == at) return std::nullopt;
        std::string key{line.substr(at, equals - at)};
        if (key.find(' ') != std::string::npos) return std::nullopt;
        at = equals + 1;
        std::string value;
        if (at < line.size() && line[at] == '"') {
            bool closed = false;
            for (++at; at < line.size(); ++at) {
                const char c = line[at];
                if (c == '"') {
                    closed = true;
                    ++at;
                    break;
                }
                if (c == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == 'n')) {
                    value += line[++at] == 'n' ? '\n' : '"';
                    continue;
                }
                value += c;
            }
            if (!closed) return std::nullopt;
        } else {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            value = line.substr(at, end - at);
            at = end;
        }
        record.fields.emplace_back(std::move(key), std::move(value));
        if (at < line.size()) {
            if (line[at] != ' ' || at + 1 == line.size()) return std::nullopt;
            ++at;
        }
    }
    if (record.fields.size() < 3 || record.fields[0].first != "@ts" || record.fields[1].first != "@l" ||
        record.fields[2].first != "@src")
        return std::nullopt;
    const std::string& stamp = record.fields[0].second;
    if (stamp.size() != 13 || stamp.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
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

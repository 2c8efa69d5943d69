#pragma once
// Reading a player's log: one logfmt record per line, each found in the record
// catalogue by its "@src" value and checked against the keys the catalogue
// gives it. The companion programs (vemra-replay, vemra-stats) read the log
// only through here.
//
//   Result<LogFile> log = LogFile::open(path);
//   LineCounts counts;
//   walkLines(log.value().text(), counts, [&](const Record& record, std::size_t offset) {
//       if (record.is(records::displayPosition)) ... parseHalfFrame(record.value("global")) ...
//   });
//
// Values are views into the log; nothing is copied until a caller asks for a
// text (unescape) or bytes (decodeHex).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.hpp"
#include "base/result.hpp"
#include "graphics/rotation.hpp"
#include "records/records.hpp"

namespace vemra::logtools {

// One field as written. A quoted value is kept between its quotes with its
// escapes in; unescape() gives the text.
struct Field {
    std::string_view key;
    std::string_view value;
    bool quoted = false;
};

// More than any record of the catalogue has after "@src".
inline constexpr std::size_t maxKeys = 7;

struct Record {
    std::uint64_t ts = 0;           // "@ts": milliseconds since the epoch
    Level level = Level::none;
    const RecordId* id = nullptr;   // its entry in the catalogue
    std::array<Field, maxKeys> fields{};  // after "@src", in the catalogue's order
    std::size_t fieldCount = 0;

    bool is(const RecordId& record) const noexcept { return id == &record; }
    // The value of `key` as written (escapes in); empty when the record has none.
    std::string_view value(std::string_view key) const noexcept;
};

// A line is a record when it is whole and well formed: "@ts=", 13 digits,
// " @l=", a level, " ", then "@src" with a value the catalogue knows and
// exactly the keys the catalogue gives that record, in its order, each
// followed by one space but the last. A line that does not begin with "@ts=",
// or whose "@src" the catalogue does not know, is foreign: not the player's.
// Any other line that begins like a record is torn (cut short, or two lines
// run together when a write was cut).
enum class LineKind : std::uint8_t { record, torn, foreign };

// Parses one line, without its line feed. `record` is filled only for a record.
LineKind parseLine(std::string_view line, Record& record) noexcept;

struct LineCounts {
    std::uint64_t records = 0;
    std::uint64_t torn = 0;     // a last line without its line feed among them
    std::uint64_t foreign = 0;  // blank lines among them

    std::uint64_t skipped() const noexcept { return torn + foreign; }
    LineCounts& operator+=(const LineCounts& other) noexcept;
};

// Walks the lines of `text` from `begin` (a line start) up to `end`, counting
// each kind and calling visit(record, offset of its line) for every record,
// in order; progress(offset reached) is called after every 16 MiB or so.
template <typename Visit, typename Progress>
void walkLines(std::string_view text, std::size_t begin, std::size_t end, LineCounts& counts, Visit&& visit,
               Progress&& progress) {
    constexpr std::size_t progressStep = std::size_t{1} << 24;
    std::size_t nextProgress = begin + progressStep;
    Record record;
    for (std::size_t at = begin; at < end;) {
        const std::size_t feed = text.find('\n', at);
        const bool whole = feed != std::string_view::npos;
        const std::size_t stop = whole ? feed : text.size();
        switch (whole ? parseLine(text.substr(at, stop - at), record) : LineKind::torn) {
            case LineKind::record:
                ++counts.records;
                visit(static_cast<const Record&>(record), at);
                break;
            case LineKind::torn: ++counts.torn; break;
            case LineKind::foreign: ++counts.foreign; break;
        }
        at = whole ? feed + 1 : text.size();
        if (at >= nextProgress) {
            progress(at);
            nextProgress = at + progressStep;
        }
    }
}

template <typename Visit>
void walkLines(std::string_view text, LineCounts& counts, Visit&& visit) {
    walkLines(text, 0, text.size(), counts, std::forward<Visit>(visit), [](std::size_t) {});
}

// --- Values -----------------------------------------------------------------

// Decimal digits, no sign, fitting 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view text) noexcept;
// "F:H": a 16-bit frame number and a half, 0 or 1.
std::optional<HalfFrame> parseHalfFrame(std::string_view text) noexcept;

// A hand-over record's "frame": the half-frame taken and the next assignment.
struct HandOver {
    HalfFrame taken;
    HalfFrame next;
};
// "F:H -> F':H'".
std::optional<HandOver> parseHandOver(std::string_view text) noexcept;

// Upper- or lower-case hexadecimal, two digits a byte, into `out`; the number
// of bytes, or nothing when the text is not hex or does not fit `out`.
std::optional<std::size_t> decodeHex(std::string_view text, std::span<std::uint8_t> out) noexcept;

// The text of a quoted value: backslash + double quote is a double quote,
// backslash + "n" a line feed; every other byte stands for itself. (A text
// ending in a backslash reads the same as an escaped quote: the format cannot
// tell them apart.)
std::string unescape(std::string_view value);

// Half-frame h is half h mod 2 of frame h div 2: the order of the picture.
constexpr std::uint32_t halfFrameIndex(HalfFrame h) noexcept { return 2u * h.frame + h.half; }

// --- The file ---------------------------------------------------------------

// A log file mapped read-only into memory, whole, for as long as it lives.
class LogFile {
public:
    // Errors: those of opening the file (FileNotFound, AccessDenied, IsDir,
    // ...), and SystemResources when it cannot be mapped.
    static Result<LogFile> open(std::string_view path) noexcept;

    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) = delete;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    std::string_view text() const noexcept { return {m_data, m_size}; }

private:
    LogFile(const char* data, std::size_t size) noexcept : m_data{data}, m_size{size} {}

    const char* m_data = nullptr;  // nullptr for an empty file
    std::size_t m_size = 0;
};

}  // namespace vemra::logtools

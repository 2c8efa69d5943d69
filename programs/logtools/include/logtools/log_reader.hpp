#pragma once
// Reading a player's log: one logfmt record per line, each found in the record
// catalogue by its "@src" value and checked against the keys the catalogue
// gives it. The companion programs (vemra-replay, vemra-stats) read the log
// only through here.
//
//   Result<LogFile> log = LogFile::open(path);
//   LineCounts counts;
//   log.value().walk(counts, [&](const Record& record, std::uint64_t offset) {
//       if (record.is(records::displayPosition)) ... parseHalfFrame(record.value("global")) ...
//   });
//
// Values are views into the piece of the log being walked; nothing is copied
// until a caller asks for a text (unescape) or bytes (decodeHex).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/result.hpp"
#include "protocol/graphics_applet.hpp"
#include "records/records.hpp"

namespace vemra::logtools {

// More than any record of the catalogue has after "@src".
inline constexpr std::size_t maxKeys = 7;

struct Record {
    std::uint64_t ts = 0;             // "@ts": milliseconds since the epoch
    const RecordId* id = nullptr;     // its entry in the catalogue
    const std::string_view* keys = nullptr;       // the catalogue's keys after "@src", in order
    std::array<std::string_view, maxKeys> values{};  // theirs as written: a quoted one between its
                                                     // quotes, escapes in (unescape() gives the text)
    std::uint8_t fieldCount = 0;
    Level level = Level::none;

    bool is(const RecordId& record) const noexcept { return id == &record; }
    // The value of `key`; empty when the record has none.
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

namespace detail {

// The kind of the line at `at` and where the next one starts.
inline LineKind nextLine(std::string_view text, std::size_t& at, Record& record) noexcept {
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) {
        at = text.size();
        return LineKind::torn;  // no line feed yet
    }
    std::string_view line = text.substr(at, feed - at);
    // A log that went through a Windows machine ends its lines in CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const LineKind kind = parseLine(line, record);
    at = feed + 1;
    return kind;
}

inline void count(LineCounts& counts, LineKind kind) noexcept {
    switch (kind) {
        case LineKind::record: ++counts.records; break;
        case LineKind::torn: ++counts.torn; break;
        case LineKind::foreign: ++counts.foreign; break;
    }
}

}  // namespace detail

// Walks the lines of `text`, counting each kind and calling visit(record,
// offset of its line) for every record, in order. A record's values are
// views into `text`.
template <typename Visit>
void walkText(std::string_view text, LineCounts& counts, Visit&& visit) {
    Record record;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t offset = at;
        const LineKind kind = detail::nextLine(text, at, record);
        detail::count(counts, kind);
        if (kind == LineKind::record) visit(static_cast<const Record&>(record), offset);
    }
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

// --- The file ---------------------------------------------------------------

// The records of one piece of a log, parsed ahead of their visits.
struct ParsedPiece {
    struct Entry {
        Record record;
        std::uint64_t offset = 0;  // of its line in the log
        LineCounts before;         // the piece's lines up to and with this one
    };
    std::vector<Entry> entries;
    LineCounts counts;       // all of the piece's lines
    std::uint64_t next = 0;  // where the following piece begins
    bool last = false;       // the walk ends with it
};

// How often a program walks a log: a pipe or a FIFO can be read only once.
enum class Walks : std::uint8_t { one, many };

// A log, read a large piece at a time into buffers that the pieces reuse:
// on a virtual machine, first touching fresh pages (a mapping of the whole
// file, or a buffer as large) costs more than the reading itself.
//
// A pipe or a FIFO (a log fed through standard input, or `ssh show cat
// vemra.log`) is read as it comes, in the same pieces: walked once
// (Walks::one) it costs two pieces of memory, however long the log. A
// program that walks a log more than once (Walks::many) gets it copied
// first into a nameless file in TMPDIR (or /tmp): disk as large as the log,
// memory still two pieces.
class LogFile {
public:
    // Errors: those of opening or reading it (FileNotFound, AccessDenied,
    // IsDir, ...), and for a pipe walked many times those of writing its
    // copy (NoSpaceLeft, ...).
    static Result<LogFile> open(std::string_view path, Walks walks = Walks::many) noexcept;
    // A log already in memory.
    static LogFile ofText(std::string text);

    // Its bytes; for a pipe read as it comes, those read so far (all of
    // them after its walk).
    std::uint64_t size() const noexcept { return m_size; }

    // Walks the lines from `begin` (a line start) up to `end`, counting each
    // kind and calling visit(record, offset of its line) for every record, in
    // order; a record's values are valid during its visit only, and `counts`
    // holds the lines up to and with the visited one. progress(offset
    // reached) is called after every piece. A pipe read as it comes is
    // walked once, whole, whatever `begin` and `end` say. Errors: the read
    // error's name, where the walk stops; Unseekable for a second walk of a
    // pipe read as it comes.
    //
    // The reading and parsing run on a thread of their own, a piece ahead of
    // the visits, which run on the caller's: on two cores a long log is read
    // in about the time the slower of the two takes.
    template <typename Visit, typename Progress>
    Status walk(std::uint64_t begin, std::uint64_t end, LineCounts& counts, Visit&& visit, Progress&& progress) {
        return walkPieces(begin, end, [&](const ParsedPiece& piece) {
            const LineCounts base = counts;
            for (const ParsedPiece::Entry& entry : piece.entries) {
                counts = base;
                counts += entry.before;
                visit(entry.record, entry.offset);
            }
            counts = base;
            counts += piece.counts;
            progress(piece.next);
        });
    }

    // The whole log.
    template <typename Visit, typename Progress>
    Status walk(LineCounts& counts, Visit&& visit, Progress&& progress) {
        return walk(0, m_stream ? UINT64_MAX : size(), counts, std::forward<Visit>(visit),
                    std::forward<Progress>(progress));
    }
    template <typename Visit>
    Status walk(LineCounts& counts, Visit&& visit) {
        return walk(counts, std::forward<Visit>(visit), [](std::uint64_t) {});
    }

private:
    // Whole lines from `at` on (the file's last one may lack its line feed),
    // or one line longer than the buffer, skipped: no record is that long.
    struct Piece {
        std::string_view lines;
        std::optional<LineKind> longLine;
        std::uint64_t next = 0;  // where the next piece begins
        bool last = false;
    };

    static constexpr std::size_t bufferSize = std::size_t{1} << 20;

    enum class Source : std::uint8_t { file, stream };
    LogFile(Fd fd, std::uint64_t size, std::string text, Source source = Source::file) noexcept
        : m_fd{std::move(fd)}, m_size{size}, m_text{std::move(text)}, m_stream{source == Source::stream} {}
    Status walkPieces(std::uint64_t begin, std::uint64_t end, const std::function<void(const ParsedPiece&)>& take);
    Result<Piece> read(std::uint64_t at, std::uint64_t end, std::vector<char>& buffer) const;
    Result<Piece> readStream(std::uint64_t at, std::vector<char>& buffer);
    Result<std::size_t> readAt(std::uint64_t at, std::size_t size, std::vector<char>& buffer) const;
    Result<std::size_t> readOn(std::size_t from, std::vector<char>& buffer) const;

    Fd m_fd;                 // none for a log in memory
    std::uint64_t m_size = 0;  // a stream's: written by the walk's reading thread, read after its join
    std::string m_text;      // a log in memory
    bool m_stream = false;   // a pipe read as it comes
    bool m_walked = false;   // a stream: its one walk has begun
    std::string m_carry;     // a stream: the start of a line the last piece ended in (the reading thread's)
};

}  // namespace vemra::logtools

// Record encoding: fields rendered in logfmt or JSON into the record's fixed
// buffer and at most one overflow buffer, whole or not at all.

#include <sys/uio.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/stderr.hpp"
#include "log_internal.hpp"

namespace vemra {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr char lowerHex[] = "0123456789abcdef";

// A logfmt text value is bare unless one of these appears in it.
constexpr std::array<bool, 256> logfmtNeedsQuotes = [] {
    std::array<bool, 256> table{};
    for (int c : {' ', '=', '"', '\n'}) table[c] = true;
    return table;
}();

std::size_t decimalDigits(std::uint64_t n) noexcept {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// Writes n in decimal ending just before `end`; returns the first digit.
char* renderDecimal(std::uint64_t n, char* end) noexcept {
    do {
        *--end = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return end;
}

// Counts the bytes a field would take, so that a field that cannot fit is
// never started.
struct Counter {
    std::size_t size = 0;
    void put(const char*, std::size_t n) noexcept { size += n; }
    void put(std::string_view s) noexcept { size += s.size(); }
};

// Copies bytes into the record body. The caller has measured the field and,
// when it does not fit the fixed buffer, already borrowed the overflow buffer,
// so every put fits.
struct BodyWriter {
    RecordState& record;

    void put(const char* bytes, std::size_t n) noexcept {
        if (n == 0) return;  // an empty view may carry a null pointer, which memcpy must not see
        if (record.current == record.fixed) {
            const std::size_t room = record.fixedSize - record.position;
            if (n > room) {
                // The piece fills the fixed buffer to its last byte and goes
                // on at the start of the overflow buffer; an escape pair may
                // be split here as well.
                std::memcpy(record.fixed + record.position, bytes, room);
                record.current = record.overflow;
                record.position = 0;
                bytes += room;
                n -= room;
            }
        }
        std::memcpy(record.current + record.position, bytes, n);
        record.position += n;
    }
    void put(std::string_view s) noexcept { put(s.data(), s.size()); }
};

// Passes text on, escaped for the inside of a quoted value: `extra` says
// which bytes change, putEscape how (the logfmt bytes escape as in JSON).
template <typename Out>
struct Escaper {
    Out& out;
    const EscapeCosts& extra;

    void put(const char* bytes, std::size_t n) noexcept {
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto byte = static_cast<std::uint8_t>(bytes[i]);
            if (extra[byte] == 0) continue;
            if constexpr (std::is_same_v<Out, Counter>) {
                out.size += extra[byte];
                continue;
            } else {
                out.put(bytes + runStart, i - runStart);
                runStart = i + 1;
                putEscape(byte);
            }
        }
        out.put(bytes + runStart, n - runStart);
    }
    void put(std::string_view s) noexcept { put(s.data(), s.size()); }

    void putEscape(std::uint8_t byte) noexcept {
        char pair[2] = {'\\', static_cast<char>(byte)};
        switch (byte) {
            case '\b': pair[1] = 'b'; break;
            case '\t': pair[1] = 't'; break;
            case '\n': pair[1] = 'n'; break;
            case '\f': pair[1] = 'f'; break;
            case '\r': pair[1] = 'r'; break;
            case '"':
            case '\\': break;
            default: {
                const char unicode[6] = {'\\', 'u', '0', '0', lowerHex[byte >> 4], lowerHex[byte & 0xF]};
                out.put(unicode, sizeof unicode);
                return;
            }
        }
        out.put(pair, sizeof pair);
    }
};

template <typename Out>
void putHex(Out& out, ByteView bytes) noexcept {
    if constexpr (std::is_same_v<Out, Counter>) {
        out.size += 2 * bytes.size();
    } else {
        // Hex digits never need escaping; render in chunks to stay off the heap.
        char chunk[256];
        std::size_t used = 0;
        for (const std::uint8_t byte : bytes) {
            chunk[used++] = upperHex[byte >> 4];
            chunk[used++] = upperHex[byte & 0xF];
            if (used == sizeof chunk) {
                out.put(chunk, used);
                used = 0;
            }
        }
        out.put(chunk, used);
    }
}

// The length of the placeholder at `i` of `pattern`: 2 for "{}", 3 for "{X}",
// 0 where none begins. Inlined: it runs for every byte of every pattern the
// frame loop and the workers log.
[[gnu::always_inline]] inline std::size_t placeholderAt(std::string_view pattern, std::size_t i) noexcept {
    if (pattern[i] != '{') return 0;
    if (pattern.substr(i, 2) == "{}") return 2;
    if (pattern.substr(i, 3) == "{X}") return 3;
    return 0;
}

// "{}": a number in decimal or a text copied; "{X}": a byte as two upper-case
// hex digits (the low byte of a number, every byte of a text). A placeholder
// without an argument left is copied as it stands; surplus arguments are ignored.
template <typename Out>
void putFormatted(Out& out, std::string_view pattern, std::initializer_list<FmtArg> args) noexcept {
    const FmtArg* arg = args.begin();
    std::size_t literalStart = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const std::size_t placeholder = placeholderAt(pattern, i);
        const bool hex = placeholder == 3;
        if (placeholder == 0 || arg == args.end()) {
            i += placeholder == 0 ? 1 : placeholder;
            continue;
        }
        out.put(pattern.data() + literalStart, i - literalStart);
        if (hex) {
            if (arg->kind() == FmtArg::Kind::number) {
                const auto byte = static_cast<std::uint8_t>(arg->number());
                putHex(out, ByteView{&byte, 1});
            } else {
                putHex(out, asBytes(arg->text()));
            }
        } else if (arg->kind() == FmtArg::Kind::number) {
            char digits[20];
            char* end = digits + sizeof digits;
            const char* first = renderDecimal(arg->number(), end);
            out.put(first, static_cast<std::size_t>(end - first));
        } else {
            out.put(arg->text());
        }
        ++arg;
        i += placeholder;
        literalStart = i;
    }
    out.put(pattern.data() + literalStart, pattern.size() - literalStart);
}

// A field's value: how it is measured and written, for either encoding.
enum class Quoting : std::uint8_t { bare, quoted };

// Makes room for a field of `size` bytes: true when it may be written. While
// the fixed buffer is current the overflow buffer is borrowed only when the
// field needs it; a field that cannot get room is left out whole.
bool makeRoom(RecordState& record, std::size_t size) noexcept {
    if (record.current != record.fixed) {
        return size <= record.pool->overflow.bufferSize - record.position;
    }
    const std::size_t room = record.fixedSize - record.position;
    if (size <= room) return true;
    if (size - room > record.pool->overflow.bufferSize) return false;
    record.overflow = record.pool->overflow.take();
    return record.overflow != nullptr;
}

// Writes key, separators and the value produced by `value(out)` as one field.
// `valueSize` is the value's size as it will appear between the separators.
template <typename WriteValue>
void addField(RecordState& record, std::string_view key, Quoting quoting, std::size_t valueSize,
              WriteValue&& writeValue) noexcept {
    const LineFormat& format = *record.format;
    const std::size_t quotes = quoting == Quoting::quoted ? 2 : 0;
    if (!makeRoom(record, format.fieldFrameSize(key.size()) + quotes + valueSize)) return;
    BodyWriter out{record};
    out.put(format.keyOpening);
    out.put(key);
    out.put(format.keyClosing);
    if (quotes != 0) out.put("\"", 1);
    writeValue(out);
    if (quotes != 0) out.put("\"", 1);
    out.put(&format.separator, 1);
}

// --- Holding catalogue records to their entries (where recordKeysChecked) ---

// Stops the process over a record that does not match its catalogue entry:
// a slip a developer must see at once, not a line that log readers take for
// a stranger's. The line names the record by its "@src" value.
[[noreturn]] void stopOverRecord(const RecordId& id, std::initializer_list<std::string_view> what) noexcept {
    StandardErrorLine line{"error: record \""};
    line.add(id.src).add("\": ");
    for (const std::string_view piece : what) line.add(piece);
    (void)line.write();
    std::abort();
}

// The entry's next key, once `asked` bytes of its keys are used up; empty
// when none is left.
std::string_view nextKey(const RecordId& id, std::size_t asked) noexcept {
    if (asked >= id.keys.size()) return {};
    const std::string_view rest = id.keys.substr(asked);
    return rest.substr(0, rest.find(' '));
}

// Every field a record is asked for, whether or not it then fits.
void checkKey(RecordState& record, std::string_view key) noexcept {
    if constexpr (recordKeysChecked) {
        if (record.id == nullptr) return;
        const std::string_view expected = nextKey(*record.id, record.keysAsked);
        if (expected.empty()) stopOverRecord(*record.id, {"key \"", key, "\" asked after its last key"});
        if (key != expected)
            stopOverRecord(*record.id, {"key \"", key, "\" asked where the catalogue has \"", expected, "\""});
        record.keysAsked += expected.size() + 1;
    }
}

// Nothing may be missing once the record is complete.
void checkComplete(const RecordState& record) noexcept {
    if constexpr (recordKeysChecked) {
        if (record.id == nullptr) return;
        const std::string_view missing = nextKey(*record.id, record.keysAsked);
        if (!missing.empty()) stopOverRecord(*record.id, {"emitted without its key \"", missing, "\""});
    }
}

// The placeholders of a pattern, counted as putFormatted fills them.
std::size_t placeholderCount(std::string_view pattern) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < pattern.size();) {
        const std::size_t placeholder = placeholderAt(pattern, i);
        count += placeholder != 0;
        i += placeholder == 0 ? 1 : placeholder;
    }
    return count;
}

// A fixed text written with a placeholder left unfilled shows "{}" in the
// log; one given an argument it has no placeholder for loses that figure.
void checkMessageArguments(const RecordId& id, std::size_t argumentCount) noexcept {
    if constexpr (recordKeysChecked) {
        if (placeholderCount(id.message) != argumentCount)
            stopOverRecord(id, {"the fixed text under \"", id.messageKey,
                                "\" given another number of arguments than it has placeholders"});
    }
}

}  // namespace

std::size_t fillHeader(RecordState& record, std::uint64_t milliseconds) noexcept {
    // Thirteen places cover 2001-09-09 to 2286-11-20; outside that the value
    // is clamped so the level still follows the 13th place.
    constexpr std::uint64_t largest = 9'999'999'999'999;
    if (milliseconds > largest) milliseconds = largest;
    const std::size_t prefixSize = record.pool->prefixSize;
    char* area = record.header + prefixSize;
    const LineFormat& format = *record.format;
    char* places = area + format.timeStampOpening.size();
    for (std::size_t i = timeStampPlaces; i-- > 0;) {
        places[i] = static_cast<char>('0' + milliseconds % 10);
        milliseconds /= 10;
    }
    const std::string_view level = levelName(record.level);
    char* next = places + timeStampPlaces;
    for (const std::string_view piece : {format.levelOpening, level, format.levelClosing}) {
        std::memcpy(next, piece.data(), piece.size());
        next += piece.size();
    }
    return static_cast<std::size_t>(next - record.header);
}

LogRecord beginRecord(const RecordId& id) noexcept {
    RecordState* const state = takeRecord(id.level);
    LogRecord record{state};
    record.addString("@src", id.src);
    // From here on the fields asked for are the entry's keys.
    if (state != nullptr) state->id = &id;
    return record;
}

LogRecord& LogRecord::addString(std::string_view key, OptionalText text) noexcept {
    if (!m_state) return *this;
    RecordState& record = *m_state.get();
    checkKey(record, key);
    if (!text) {
        addField(record, key, Quoting::bare, 4, [](BodyWriter& out) { out.put("null", 4); });
        return *this;
    }
    const std::string_view value = *text;
    const EscapeCosts& extra = *record.format->escapeCosts;
    std::size_t escapes = 0;
    bool needsQuotes = record.format->textAlwaysQuoted;
    for (const char c : value) {
        const auto byte = static_cast<std::uint8_t>(c);
        escapes += extra[byte];
        needsQuotes = needsQuotes || logfmtNeedsQuotes[byte];
    }
    if (!needsQuotes) {
        addField(record, key, Quoting::bare, value.size(), [value](BodyWriter& out) { out.put(value); });
    } else {
        addField(record, key, Quoting::quoted, value.size() + escapes, [&](BodyWriter& out) {
            Escaper<BodyWriter>{out, extra}.put(value);
        });
    }
    return *this;
}

LogRecord& LogRecord::addInt(std::string_view key, std::uint64_t number) noexcept {
    if (!m_state) return *this;
    checkKey(*m_state.get(), key);
    addField(*m_state.get(), key, Quoting::bare, decimalDigits(number), [number](BodyWriter& out) {
        char digits[20];
        char* end = digits + sizeof digits;
        const char* first = renderDecimal(number, end);
        out.put(first, static_cast<std::size_t>(end - first));
    });
    return *this;
}

LogRecord& LogRecord::addHex(std::string_view key, ByteView bytes) noexcept {
    if (!m_state) return *this;
    checkKey(*m_state.get(), key);
    addField(*m_state.get(), key, Quoting::quoted, 2 * bytes.size(),
             [bytes](BodyWriter& out) { putHex(out, bytes); });
    return *this;
}

LogRecord& LogRecord::addFmtArgs(std::string_view key, std::string_view pattern,
                                 std::initializer_list<FmtArg> args) noexcept {
    if (!m_state) return *this;
    RecordState& record = *m_state.get();
    checkKey(record, key);
    Counter counter;
    Escaper<Counter> measure{counter, *record.format->escapeCosts};
    putFormatted(measure, pattern, args);
    addField(record, key, Quoting::quoted, counter.size, [&](BodyWriter& out) {
        Escaper<BodyWriter> escaper{out, *record.format->escapeCosts};
        putFormatted(escaper, pattern, args);
    });
    return *this;
}

LogRecord& LogRecord::addMessage() noexcept {
    if (!m_state || m_state.get()->id == nullptr) return *this;
    const RecordId& id = *m_state.get()->id;
    checkMessageArguments(id, 0);
    return addString(id.messageKey, id.message);
}

LogRecord& LogRecord::addMessageArgs(std::initializer_list<FmtArg> args) noexcept {
    if (!m_state || m_state.get()->id == nullptr) return *this;
    const RecordId& id = *m_state.get()->id;
    checkMessageArguments(id, args.size());
    return addFmtArgs(id.messageKey, id.message, args);
}

void completeRecord(RecordState* state) noexcept {
    RecordState& record = *state;
    LogPool& pool = *record.pool;
    checkComplete(record);
    const bool holdsOverflow = record.overflow != nullptr;
    const bool bodyEmpty = !holdsOverflow && record.position == 0;
    if (record.level >= pool.level && !bodyEmpty) {
        timespec now{};
        std::uint64_t milliseconds = 0;  // a clock that cannot be read counts as 0
        if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) {
            milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
        }
        const std::size_t headerSize = fillHeader(record, milliseconds);

        // The separator after the last field becomes the line's end.
        const std::size_t currentSize = holdsOverflow ? pool.overflow.bufferSize : record.fixedSize;
        bool separateLineFeed = false;
        record.current[record.position - 1] = record.format->lastSeparatorBecomes;
        if (record.format->lineFeedAfter) {
            if (record.position < currentSize) {
                record.current[record.position++] = '\n';
            } else {
                separateLineFeed = true;
            }
        }

        static constexpr char lineFeed = '\n';
        iovec pieces[4];
        int count = 0;
        pieces[count++] = {record.header, headerSize};
        pieces[count++] = {record.fixed, holdsOverflow ? record.fixedSize : record.position};
        if (holdsOverflow) pieces[count++] = {record.overflow, record.position};
        if (separateLineFeed) pieces[count++] = {const_cast<char*>(&lineFeed), 1};
        deliverLine(pool, pieces, count, milliseconds);
    }

    if (holdsOverflow) pool.overflow.giveBack(record.overflow);
    record.overflow = nullptr;
    record.current = record.fixed;
    record.position = 0;
    record.level = Level::none;
    record.id = nullptr;
    if constexpr (recordKeysChecked) record.keysAsked = 0;
    giveBackRecord(pool, state);
}

}  // namespace vemra

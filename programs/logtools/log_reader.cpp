// Reading the player's log: logfmt lines into records of the catalogue, in
// pieces, whatever the file holds.

#include "logtools/log_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/stderr.hpp"

namespace vemra::logtools {
namespace {

// parseLine checks this many digits one by one, so a stamp with fewer digits makes the line torn.
// Thirteen decimal digits stay far below what 64 bits hold, so the sum there needs no overflow
// check.
constexpr std::size_t timeStampDigits = 13;

// A record of the catalogue with its keys taken apart once.
struct Entry {
    // Null marks a free slot of the table, which is what ends a probe in find().
    const RecordId* id = nullptr;
    std::array<std::string_view, maxKeys> keys{};
    // How many of `keys` are in use; the views past it are empty and are not looked at.
    std::size_t keyCount = 0;
};

// The catalogue by "@src", in an open-addressed table: every line of the log
// is looked up here, so the hash is a few bytes, not the whole text.
class Catalogue {
public:
    // Splits each key list at its spaces once, so that parseLine only has to compare. Keys beyond
    // maxKeys are not stored, so maxKeys has to cover the longest list: a line with a further key
    // would fail the end-of-line check and count as torn.
    Catalogue() {
        for (const RecordId* id : records::all) {
            Entry entry{id, {}, 0};
            std::string_view keys = id->keys;
            while (!keys.empty() && entry.keyCount < maxKeys) {
                const std::size_t space = keys.find(' ');
                entry.keys[entry.keyCount++] = keys.substr(0, space);
                keys = space == std::string_view::npos ? std::string_view{} : keys.substr(space + 1);
            }
            std::size_t slot = slotOf(id->src);
            while (m_slots[slot].id != nullptr) slot = (slot + 1) % m_slots.size();
            m_slots[slot] = entry;
        }
    }

    // Walks the same probe path as the constructor. A free slot proves the text absent, because
    // entries are not removed; at least one slot must stay free or an unknown text would loop
    // forever. The pointer stays good as long as the table lives.
    const Entry* find(std::string_view src) const noexcept {
        for (std::size_t slot = slotOf(src);; slot = (slot + 1) % m_slots.size()) {
            const Entry& entry = m_slots[slot];
            if (entry.id == nullptr) return nullptr;
            if (entry.id->src == src) return &entry;
        }
    }

private:
    // The line and column numbers after "src/main:" tell the records apart.
    static std::size_t slotOf(std::string_view src) noexcept {
        // Starting from the length gives the bytes that a short text does not overwrite a fixed
        // value. A text of nine bytes or fewer copies nothing, the XOR below gives 0, and it
        // starts at slot 0; find() still compares the whole text.
        std::uint64_t bytes = src.size();
        const std::size_t from = std::min<std::size_t>(9, src.size());
        std::memcpy(&bytes, src.data() + from, std::min<std::size_t>(sizeof bytes, src.size() - from));
        // The shift by 57 keeps the top 7 of 64 bits, hence a slot from 0 to 127. It must change
        // together with the size of m_slots.
        return static_cast<std::size_t>(((bytes ^ src.size()) * 0x9E3779B97F4A7C15u) >> 57);  // 128 slots
    }

    std::array<Entry, 128> m_slots{};  // well over twice the catalogue, so probes stay short
};

// Built at the first call and kept to the end of the program, so the key views and ids that a
// Record takes from it do not dangle. The language makes the first call safe to race, which
// matters because walkPieces parses on a thread of its own.
const Catalogue& catalogue() {
    static const Catalogue instance;
    return instance;
}

// The level text at the start of `rest`, followed by a space; its length
// with that space, or 0.
std::size_t readLevel(std::string_view rest, Level& level) noexcept {
    for (const Level candidate : {Level::info, Level::warn, Level::error, Level::debug, Level::fatal}) {
        const std::string_view text = levelName(candidate);
        // The size test comes first because it makes rest[text.size()] a valid index. Asking for
        // the space keeps a longer word that merely begins with a level from matching. `level` is
        // left alone when nothing matches.
        if (rest.size() > text.size() && rest.starts_with(text) && rest[text.size()] == ' ') {
            level = candidate;
            return text.size() + 1;
        }
    }
    return 0;
}

// Reads the value that starts at `at` (just after "="), up to the space that
// follows it or the end of the line. False when it is not a well-formed value.
bool readValue(std::string_view line, std::size_t& at, std::string_view& value) noexcept {
    if (at < line.size() && line[at] == '"') {
        const std::size_t from = at + 1;
        std::size_t quote = from;
        for (;;) {
            quote = line.find('"', quote);
            if (quote == std::string_view::npos) return false;
            // A quote after a backslash belongs to the value, so the search goes on behind it. The
            // test against `from` keeps the look back inside the value: in an empty value the
            // closing quote sits at `from` itself.
            if (quote > from && line[quote - 1] == '\\') {
                ++quote;
                continue;
            }
            break;
        }
        value = line.substr(from, quote - from);
        at = quote + 1;
    } else {
        // Up to the next space; a bare value never holds what would have
        // made it quoted.
        const std::size_t from = at;
        for (; at < line.size() && line[at] != ' '; ++at)
            if (line[at] == '"' || line[at] == '=') return false;
        value = line.substr(from, at - from);
    }
    // Something glued to a closing quote, as in "a"b, makes the value malformed. On success `at`
    // is at a space or at the end, which is where parseLine expects the next " key=".
    return at == line.size() || line[at] == ' ';
}

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A number of at most `limit` at the start of `text`; `rest` is what follows.
// Digits only, no leading zeros: the logger writes no other numbers. Every
// value of the log passes here, so a digit costs a multiply and an add:
// nineteen digits cannot overflow 64 bits, and only a longer number is
// checked as it grows.
template <typename T>
std::optional<T> parseBounded(std::string_view text, std::uint64_t limit, std::string_view& rest) noexcept {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < text.size(); ++digits) {
        // The subtraction is unsigned, so a character below '0' wraps to a huge number and the one
        // test against 9 catches both sides.
        const auto digit = static_cast<std::uint64_t>(static_cast<unsigned char>(text[digits])) - '0';
        if (digit > 9) break;
        // From the twentieth digit on, the test runs before the multiplication. With
        // 1844674407370955161 read so far, a 5 gives exactly the largest 64-bit value and passes,
        // while a 6 is refused.
        if (digits >= 19 && value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // A lone "0" is a number, "07" is not, and neither is text without a digit in front. `rest` is
    // written only on success. The limit must fit T, as the cast below does not check.
    if (digits == 0 || (text[0] == '0' && digits > 1) || value > limit) return std::nullopt;
    rest = text.substr(digits);
    return static_cast<T>(value);
}

// Reads "frame:half" and leaves what follows in `rest`: "812:0 -> 812:1" gives frame 812, half 0
// and the rest " -> 812:1". A half other than 0 or 1 is refused, and so is a frame above 65535.
std::optional<HalfFrame> parseHalfFramePrefix(std::string_view text, std::string_view& rest) noexcept {
    const auto frame = parseBounded<std::uint16_t>(text, 0xFFFF, rest);
    if (!frame || !rest.starts_with(':')) return std::nullopt;
    // `rest` is both input and output here; that works because the text is passed as a view by
    // value before `rest` is overwritten.
    const auto half = parseBounded<std::uint16_t>(rest.substr(1), 1, rest);
    if (!half) return std::nullopt;
    return HalfFrame{*frame, *half};
}

}  // namespace

// A key the record does not have gives an empty view, the same as a key with an empty value. The
// number and half-frame parsers refuse empty text, so their callers need no separate test for a
// missing key.
std::string_view Record::value(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < fieldCount; ++i)
        if (keys[i] == key) return values[i];
    return {};
}

// Goes through the line strictly from left to right: stamp, level, "@src", then the keys in the
// catalogue's order. Foreign means it does not start like a log line or its source is unknown;
// torn means it starts like one but breaks off or departs from the form. The values are views into
// `line`, so the record is good only as long as those bytes are.
LineKind parseLine(std::string_view line, Record& record) noexcept {
    static constexpr std::string_view tsKey = "@ts=";
    static constexpr std::string_view levelKey = " @l=";
    static constexpr std::string_view srcKey = "@src=";
    if (!line.starts_with(tsKey)) return LineKind::foreign;
    // At least 4 + 13 + 4 = 21 bytes, which lets the loop below index the digits without a test of
    // its own.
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
    std::string_view src;
    if (!readValue(line, at, src)) return LineKind::torn;
    const Entry* entry = catalogue().find(src);
    if (entry == nullptr) return LineKind::foreign;

    for (std::size_t i = 0; i < entry->keyCount; ++i) {
        // The size test must stay first, since it covers every index used after it: the "=" is at
        // most the last byte of the line. A key that is missing, extra or out of order makes the
        // line torn.
        const std::string_view key = entry->keys[i];
        // " key="
        if (line.size() < at + key.size() + 2 || line[at] != ' ' || line.substr(at + 1, key.size()) != key ||
            line[at + 1 + key.size()] != '=')
            return LineKind::torn;
        at += key.size() + 2;
        // Values go straight into the caller's record, so a line that turns out torn leaves some
        // of them overwritten beside the old id and keys. Use the record only when the result is
        // LineKind::record.
        if (!readValue(line, at, record.values[i])) return LineKind::torn;
    }
    // Bytes left after the last known key, such as the start of another line written into this
    // one, make it torn.
    if (at != line.size()) return LineKind::torn;

    record.ts = ts;
    record.level = level;
    record.id = entry->id;
    record.keys = entry->keys.data();
    record.fieldCount = static_cast<std::uint8_t>(entry->keyCount);
    return LineKind::record;
}

LineCounts& LineCounts::operator+=(const LineCounts& other) noexcept {
    records += other.records;
    torn += other.torn;
    foreign += other.foreign;
    return *this;
}

// The whole text has to be the number: "12" is read, while "12 " and "12ms" are refused because
// something is left over.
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

// Takes the half-frame before the arrow as a prefix and demands that the one after it fills the
// rest. "812:0 -> 812:1" gives taken 812:0 and next 812:1; text after the second is refused.
std::optional<HandOver> parseHandOver(std::string_view text) noexcept {
    static constexpr std::string_view arrow = " -> ";
    std::string_view rest;
    const auto taken = parseHalfFramePrefix(text, rest);
    if (!taken || !rest.starts_with(arrow)) return std::nullopt;
    const auto next = parseHalfFrame(rest.substr(arrow.size()));
    if (!next) return std::nullopt;
    return HandOver{*taken, *next};
}

// Two digits make a byte, so "4F" becomes 4 * 16 + 15 = 79. An odd length or too small an `out` is
// refused before anything is written, but a bad digit is found on the way, with the bytes before
// it already stored. Empty text gives 0, which is not a failure.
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

// Only a backslash before a quote or an n is an escape; one before another character, or at the
// very end, stays as it is. The result owns its bytes, so it may outlive the buffer that `value`
// points into.
std::string unescape(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == 'n')) {
            text += value[++i] == 'n' ? '\n' : '"';
            continue;
        }
        text += value[i];
    }
    return text;
}

namespace {

// A nameless file for a copy of a pipe: gone with its descriptor, whatever
// ends the program.
Result<Fd> scratchFile() noexcept {
    const char* base = std::getenv("TMPDIR");
    const std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
    Result<Fd> file = openPath(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only the errors that can mean "O_TMPFILE is not known here" lead to the named file; others,
    // such as a folder that does not exist, go back to the caller.
    if (file || (file.error() != Error::OperationNotSupported && file.error() != Error::IsDir &&
                 file.error() != Error::InvalidArgument))
        return file;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string pattern = folder + "/vemra-log.XXXXXX";
    // mkostemp replaces the X's in place, so the string must be writable, and the unlink after it
    // uses the name that was really made. The open descriptor keeps the file usable once its name
    // is gone.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fileErrorName(FileCall::open, errno);
    ::unlink(pattern.c_str());
    return Fd{fd};
}

// Everything `from` holds, into a scratch file.
Result<Fd> copied(int from) noexcept {
    Result<Fd> copy = scratchFile();
    if (!copy) return copy;
    std::vector<char> chunk(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(from, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileErrorName(FileCall::read, errno);
        if (n == 0) return copy;
        if (!writeAll(copy.value().get(), {chunk.data(), std::size_t(n)})) return fileErrorName(FileCall::write, errno);
    }
}

}  // namespace

// A regular file is read in place. Anything else that is not a folder is streamed if one walk is
// enough, and otherwise copied to a scratch file that can be read again. The size is taken here
// once, so lines appended later are outside the log.
Result<LogFile> LogFile::open(std::string_view path, Walks walks) noexcept {
    Result<Fd> file = openPath(path, O_RDONLY | O_CLOEXEC);
    if (!file) return file.error();
    struct stat status {};
    if (::fstat(file.value().get(), &status) != 0) return fileErrorName(FileCall::stat, errno);
    // Opening a folder for reading succeeds, so it has to be turned away here rather than at the
    // first read.
    if (S_ISDIR(status.st_mode)) return Error::IsDir;
    if (!S_ISREG(status.st_mode)) {
        // The size of a stream is not known yet; readStream() sets it on reaching the end.
        if (walks == Walks::one) return LogFile{std::move(file).value(), 0, {}, Source::stream};
        file = copied(file.value().get());
        if (!file) return file.error();
        // `status` still describes the pipe; the size below must be that of the copy.
        if (::fstat(file.value().get(), &status) != 0) return fileErrorName(FileCall::stat, errno);
    }
    ::posix_fadvise(file.value().get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return LogFile{std::move(file).value(), static_cast<std::uint64_t>(status.st_size), {}};
}

LogFile LogFile::ofText(std::string text) {
    // Taken before the move, which may leave `text` empty. The empty Fd is how read() knows that
    // the log is in memory.
    const std::uint64_t size = text.size();
    return LogFile{Fd{}, size, std::move(text)};
}

// Fills the buffer from `at` on and returns fewer bytes than asked only if the file ends there.
// `size` must not exceed bufferSize, since that is what the buffer grows to. pread leaves the
// descriptor's offset alone, so calls do not disturb each other.
Result<std::size_t> LogFile::readAt(std::uint64_t at, std::size_t size, std::vector<char>& buffer) const {
    if (buffer.size() < size) buffer.resize(bufferSize);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(m_fd.get(), buffer.data() + got, size - got, off_t(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileErrorName(FileCall::read, errno);
        if (n == 0) break;  // the file ended early: it was cut meanwhile
        got += std::size_t(n);
    }
    return got;
}

// Gives the whole lines from `at` on, and in `next` where the following piece starts. `at` must be
// the start of a line and not beyond `end`. The view points into `buffer`, or into m_text for a
// log in memory, so the next read into the same buffer spoils it.
Result<LogFile::Piece> LogFile::read(std::uint64_t at, std::uint64_t end, std::vector<char>& buffer) const {
    if (!m_fd) return Piece{std::string_view{m_text}.substr(at, end - at), std::nullopt, end, true};
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, bufferSize));
    Result<std::size_t> got = readAt(at, wanted, buffer);
    if (!got) return got.error();
    const std::string_view bytes{buffer.data(), got.value()};
    // The end of the walk, or of a file that was cut meanwhile.
    if (got.value() < wanted || at + got.value() == end) return Piece{bytes, std::nullopt, end, true};
    const std::size_t last = bytes.rfind('\n');
    // Cut after the last line feed; the started line behind it is read again with the next piece.
    // With the last feed at byte 99 of a piece from 0, the next one begins at 100.
    if (last != std::string_view::npos) return Piece{bytes.substr(0, last + 1), std::nullopt, at + last + 1};

    // A line longer than the buffer: its kind from its start, then on to its end.
    const LineKind kind = bytes.starts_with("@ts=") ? LineKind::torn : LineKind::foreign;
    for (std::uint64_t from = at + got.value(); from < end;) {
        const auto wantedMore = static_cast<std::size_t>(std::min<std::uint64_t>(end - from, bufferSize));
        Result<std::size_t> more = readAt(from, wantedMore, buffer);
        if (!more) return more.error();
        if (more.value() == 0) return Piece{{}, kind, end, true};
        const std::size_t feed = std::string_view{buffer.data(), more.value()}.find('\n');
        if (feed != std::string_view::npos) {
            const std::uint64_t next = from + feed + 1;
            return Piece{{}, kind, next, next >= end};
        }
        from += more.value();
    }
    return Piece{{}, kind, end, true};
}

// Keeps the first `from` bytes and fills the rest. A pipe may hand over a few bytes at a time, so
// only a zero read counts as the end; callers take a buffer that is not full as the end of the
// stream.
Result<std::size_t> LogFile::readOn(std::size_t from, std::vector<char>& buffer) const {
    std::size_t held = from;
    while (held < buffer.size()) {
        const ssize_t n = ::read(m_fd.get(), buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileErrorName(FileCall::read, errno);
        if (n == 0) break;
        held += std::size_t(n);
    }
    return held;
}

// A stream cannot go back for the started line at the end of a piece, so m_carry keeps it for the
// next call. `at` is the offset of the first carried byte, and calls must follow each other in
// order.
Result<LogFile::Piece> LogFile::readStream(std::uint64_t at, std::vector<char>& buffer) {
    if (buffer.size() < bufferSize) buffer.resize(bufferSize);
    // The line the last piece ended in comes first.
    std::copy(m_carry.begin(), m_carry.end(), buffer.begin());
    const std::size_t carried = m_carry.size();
    m_carry.clear();
    Result<std::size_t> held = readOn(carried, buffer);
    if (!held) return held.error();
    const std::string_view bytes{buffer.data(), held.value()};
    if (held.value() < buffer.size()) {
        m_size = at + held.value();
        return Piece{bytes, std::nullopt, m_size, true};
    }
    const std::size_t last = bytes.rfind('\n');
    if (last != std::string_view::npos) {
        // A copy is needed because the next piece goes into the other slot's buffer. What follows
        // a line feed is shorter than the buffer, so it fits in front next time.
        m_carry.assign(bytes.substr(last + 1));
        return Piece{bytes.substr(0, last + 1), std::nullopt, at + last + 1};
    }

    // A line longer than the buffer, as in a file.
    const LineKind kind = bytes.starts_with("@ts=") ? LineKind::torn : LineKind::foreign;
    for (std::uint64_t from = at + bytes.size();;) {
        Result<std::size_t> more = readOn(0, buffer);
        if (!more) return more.error();
        const std::string_view chunk{buffer.data(), more.value()};
        if (const std::size_t feed = chunk.find('\n'); feed != std::string_view::npos) {
            // Here the carry may hold many whole lines; the next call puts them in front and cuts
            // them as usual.
            m_carry.assign(chunk.substr(feed + 1));
            return Piece{{}, kind, from + feed + 1};
        }
        from += chunk.size();
        if (chunk.size() < buffer.size()) {
            m_size = from;
            return Piece{{}, kind, from, true};
        }
    }
}

// A second thread reads and parses while `take` runs on the caller's thread, piece by piece in log
// order. A piece's records are good only during its call, since their values point into a buffer
// that is then reused.
Status LogFile::walkPieces(std::uint64_t begin, std::uint64_t end,
                           const std::function<void(const ParsedPiece&)>& take) {
    if (m_stream) {
        // The bytes of a stream are gone after one walk. It is also read whole, whatever range was
        // asked for: its size is still 0 here, so the test for an empty range must not apply to
        // it.
        if (m_walked) return Error::Unseekable;
        m_walked = true;
        begin = 0;
    } else if (begin >= end) {
        return {};
    }
    // Two slots: the reader fills one while the caller visits the other.
    // Each slot's buffer holds the bytes its records' values point into.
    struct Slot {
        std::vector<char> buffer;
        ParsedPiece piece;
        Status status;
        bool full = false;  // written by the reader, emptied by the caller
    };
    std::array<Slot, 2> slots;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;  // the caller is done (an error, or it left early)

    const auto fill = [&](Slot& slot, std::uint64_t at) {
        ParsedPiece& parsed = slot.piece;
        parsed.entries.clear();
        parsed.counts = {};
        Result<Piece> piece = m_stream ? readStream(at, slot.buffer) : read(at, end, slot.buffer);
        if (!piece) {
            // An error travels as a last piece, so the reader ends by itself and the caller meets
            // it only after the pieces before it.
            slot.status = piece.error();
            parsed.next = end;
            parsed.last = true;
            return;
        }
        if (piece.value().longLine) detail::count(parsed.counts, *piece.value().longLine);
        Record record;
        const std::string_view lines = piece.value().lines;
        for (std::size_t from = 0; from < lines.size();) {
            const std::size_t offset = from;
            const LineKind kind = detail::nextLine(lines, from, record);
            detail::count(parsed.counts, kind);
            // The counts stored with a record cover this piece up to and including that record, so
            // whoever visits it can tell how many lines came before.
            if (kind == LineKind::record) parsed.entries.push_back({record, at + offset, parsed.counts});
        }
        parsed.next = piece.value().next;
        parsed.last = piece.value().last;
    };

    std::thread reader{[&] {
        std::size_t index = 0;
        for (std::uint64_t at = begin;; index ^= 1) {
            Slot& slot = slots[index];
            {
                std::unique_lock lock{mutex};
                changed.wait(lock, [&] { return stopping || !slot.full; });
                if (stopping) return;
            }
            // Filled without the lock: while `full` is false the slot belongs to the reader, and
            // while it is true to the caller. Only the flag itself needs the mutex.
            fill(slot, at);
            at = slot.piece.next;
            // Read before `full` is set, as from then on the slot is the caller's.
            const bool last = slot.piece.last;
            {
                const std::lock_guard lock{mutex};
                slot.full = true;
            }
            changed.notify_all();
            if (last) return;
        }
    }};
    // Must run on each way out once the reader exists: the thread uses the slots and the mutex of
    // this frame, and destroying a thread that was not joined ends the program. It waits for a
    // fill that is under way.
    const auto stop = [&] {
        {
            const std::lock_guard lock{mutex};
            stopping = true;
        }
        changed.notify_all();
        reader.join();
    };

    for (std::size_t index = 0;; index ^= 1) {
        Slot& slot = slots[index];
        {
            std::unique_lock lock{mutex};
            changed.wait(lock, [&] { return slot.full; });
        }
        if (!slot.status) {
            stop();
            return slot.status;
        }
        try {
            take(slot.piece);
        } catch (...) {
            stop();
            throw;
        }
        // Copied before the slot goes back, because the reader may then clear it for the next
        // piece.
        const bool last = slot.piece.last;
        {
            const std::lock_guard lock{mutex};
            slot.full = false;
        }
        changed.notify_all();
        if (last) break;
    }
    stop();
    return {};
}

}  // namespace vemra::logtools

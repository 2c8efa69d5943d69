#pragma once
// Structured logging: one process-wide pool of reusable records, each written
// as one line (logfmt or JSON). Lines for a log file are handed over to the
// log's own writer thread, so that no thread that logs ever waits on the
// disk; lines for standard output or error are written at once.
//
//   beginRecord(Level::info)
//       .addString("key", "text")
//       .addInt("count", 3)
//       .addFmt("frame", "{}:{}", frame, half)
//       .emit();
//
// The player's own records begin with their entry of the record catalogue
// (records/records.hpp), which gives each record's level, "@src", keys and
// fixed text:
//
//   beginRecord(records::windowFailed)   // ERROR, "@src" first
//       .addMessage()                     // "Window could not be opened."
//       .addString("reason", reason)
//       .emit();
//
// Logging never fails its caller: a field without room is left out whole, a
// line that cannot be written is reported on standard error and dropped.
// Lines for a log file that does not take them (stalled, full or gone) wait
// for it up to LogConfig::queueSize bytes; past that they are dropped,
// counted, and said in the file (writerRecords.linesLost) once it takes
// lines again.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/owned.hpp"
#include "base/result.hpp"

namespace vemra {

enum class Level : std::uint8_t { debug = 0, info = 1, warn = 2, error = 3, fatal = 4, none = 5 };
enum class Encoding : std::uint8_t { json = 0, logfmt = 1 };

// The text a line's header shows for its level; empty for none.
constexpr std::string_view levelName(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::fatal: return "FATAL";
        case Level::none: break;
    }
    return "";
}
// Debug and sanitizer builds (CMake defines VEMRA_CHECK_RECORDS for them)
// hold every record begun from the catalogue to its entry: the keys asked to
// be written after "@src" must be the entry's, in its order, or the process
// stops, naming the record and the key. Release builds check nothing, so the
// records of the frame loop, the workers and the audio callback cost what
// they always did.
#ifdef VEMRA_CHECK_RECORDS
inline constexpr bool recordKeysChecked = true;
#else
inline constexpr bool recordKeysChecked = false;
#endif

// One record of the catalogue. Its texts are a fixed log format that outside
// readers rely on; the catalogue (records/records.hpp) declares every one.
struct RecordId {
    Level level;
    std::string_view src;      // the "@src" value, always the record's first field
    std::string_view keys;     // the further fields' keys, in order, one space apart
    std::string_view message;  // the fixed text (an addFmt pattern where it has
                               // placeholders); empty when the record has none
    std::string_view messageKey = "message";  // the key the fixed text is written under
};

enum class PoolStrategy : std::uint8_t { create = 0, inert = 1 };
enum class OverflowStrategy : std::uint8_t { create = 0, drop = 1 };

struct LogOutput {
    enum class Kind : std::uint8_t { standardOutput = 0, standardError = 1, file = 2 };
    Kind kind = Kind::standardOutput;
    std::string_view path;  // only for Kind::file; the caller keeps it alive during logSetup
};

// The records the log's writer writes into the file itself; none where
// null. The catalogue (records/records.hpp) has them; the player passes them.
struct WriterRecords {
    // How many lines were lost and over which time (keys "message
    // lost__lines lost__from__ts lost__to__ts"), when the file takes lines again.
    const RecordId* linesLost = nullptr;
    // The first record of a file that replaced the one the log was writing
    // (keys "message path").
    const RecordId* replaced = nullptr;
};

// Lines that may wait for a log file that does not take them. With four
// graphics cards and the music card the player logs about 730 lines and
// 180 kB a second (bench/log/log_stall_bench), most of them card exchanges:
// 8 MiB bridges a stall of about 45 s, which covers a network share's or a
// USB disk's hiccup, for memory of 4% of the song buffer's. A longer stall
// keeps its start and its end, and the log says how much is missing.
inline constexpr std::uint64_t defaultQueueSize = std::uint64_t{8} << 20;

struct LogConfig {
    std::uint64_t poolSize = 32;
    std::uint64_t bufferSize = 4096;
    OptionalText prefix;
    LogOutput output;
    std::uint64_t overflowSize = 16384;
    std::uint16_t overflowCount = 8;
    Level level = Level::info;
    Encoding encoding = Encoding::logfmt;
    PoolStrategy poolStrategy = PoolStrategy::create;
    OverflowStrategy overflowStrategy = OverflowStrategy::create;
    // Only for LogOutput::Kind::file: the bytes of lines (and 8 bytes each)
    // that may wait for the writer thread.
    std::uint64_t queueSize = defaultQueueSize;
    WriterRecords writerRecords;
};

// The built-in default: standard output, logfmt, INFO.
inline constexpr LogConfig defaultLogConfig{};

// The default configuration writing to the file at `path`.
constexpr LogConfig fileLogConfig(std::string_view path) noexcept {
    LogConfig config = defaultLogConfig;
    config.output = {LogOutput::Kind::file, path};
    return config;
}

// Builds a pool and puts it in place, tearing down any pool already there.
// For a log file it starts the log's writer thread. Must not run while
// another thread may log.
Status logSetup(Allocator& allocator, const LogConfig& config);

// Destroys the pool in place, if any. Records begun afterwards are inert.
// Every line handed over before is written first, unless the file refuses
// it; a writer stuck in a write (a frozen file system) is waited for at most
// logDrainLimit, then left behind with the lines still waiting, which are
// said to be lost on standard error.
void logTeardown() noexcept;
inline constexpr std::chrono::milliseconds logDrainLimit{2000};

// Waits until every line handed over so far is in the output, at most
// `limit`; false when some were not (the file does not take them, or they
// were dropped). Lines for standard output and error are there at once.
bool logFlush(std::chrono::milliseconds limit) noexcept;

// Lines dropped since set-up because the queue for the log file had no
// room; 0 for standard output and error, which drop nothing.
std::uint64_t logLinesDropped() noexcept;

// For a process that is about to end at once, from any thread: lets the
// lines handed over so far be written (waiting at most `limit` for them and
// for the line being written), then keeps every other line from starting,
// so the output ends on a whole line. For good: nothing is logged after it.
void logHoldOutput(std::chrono::milliseconds limit) noexcept;

// One argument of addFmt. "{}" renders an unsigned number in decimal or copies
// a text; "{X}" renders a byte as exactly two upper-case hexadecimal digits
// (the low byte of a wider number; every byte of a text). Other characters are
// copied; a placeholder with no argument left is copied as written and surplus
// arguments are ignored. Nothing allocates.
class FmtArg {
public:
    enum class Kind : std::uint8_t { number, text };
    template <typename T>
        requires std::is_unsigned_v<T>
    constexpr FmtArg(T number) noexcept : m_kind{Kind::number}, m_number{number} {}  // NOLINT
    constexpr FmtArg(std::string_view text) noexcept : m_kind{Kind::text}, m_text{text} {}  // NOLINT
    constexpr FmtArg(const char* text) noexcept : FmtArg{std::string_view{text}} {}  // NOLINT

    Kind kind() const noexcept { return m_kind; }
    std::uint64_t number() const noexcept { return m_number; }
    std::string_view text() const noexcept { return m_text; }

private:
    Kind m_kind;
    std::uint64_t m_number = 0;
    std::string_view m_text;
};

struct RecordState;  // the pooled record behind a handle; defined by the logger

// Writes a record's line (when it has a body and its level passes) and gives
// the record back to its pool.
void completeRecord(RecordState* record) noexcept;

// A record under construction, owned by the one thread that began it until
// emit. A default or inert record does nothing. Move-only; a record that is
// dropped without emit is emitted by its destructor, so it always returns to
// the pool.
class LogRecord {
public:
    LogRecord() noexcept = default;
    explicit LogRecord(RecordState* state) noexcept : m_state{state} {}

    bool inert() const noexcept { return !m_state; }

    LogRecord& addString(std::string_view key, OptionalText text) noexcept;
    LogRecord& addInt(std::string_view key, std::uint64_t number) noexcept;
    LogRecord& addHex(std::string_view key, ByteView bytes) noexcept;
    template <typename... Args>
    LogRecord& addFmt(std::string_view key, std::string_view pattern, const Args&... args) noexcept {
        return addFmtArgs(key, pattern, {FmtArg{args}...});
    }
    LogRecord& addFmtArgs(std::string_view key, std::string_view pattern,
                          std::initializer_list<FmtArg> args) noexcept;

    // The record's fixed text under its key, as its catalogue entry gives
    // them: as it stands, or, given the arguments of its placeholders, filled
    // as addFmt fills a pattern. Nothing on a record begun without an entry.
    LogRecord& addMessage() noexcept;
    template <typename... Args>
        requires(sizeof...(Args) > 0)
    LogRecord& addMessage(const Args&... args) noexcept {
        return addMessageArgs({FmtArg{args}...});
    }
    LogRecord& addMessageArgs(std::initializer_list<FmtArg> args) noexcept;

    // Writes the line and gives the record back to the pool.
    void emit() noexcept { m_state.reset(); }

private:
    Owned<RecordState*, completeRecord> m_state;
};

// Takes a record at `level` from the pool in place, or an inert record (level
// below the minimum, no pool in place, or an empty pool that cannot grow).
LogRecord beginRecord(Level level) noexcept;

// Takes a record at `id`'s level and adds its "@src" field; the fields after
// it are the entry's keys, in order (checked where recordKeysChecked).
LogRecord beginRecord(const RecordId& id) noexcept;

}  // namespace vemra

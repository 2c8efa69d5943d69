#pragma once
// A log file the player appended to several times holds several runs, one
// after the other. A player writes its process id first (`playerStarted`),
// and that record begins a run; so does `logReplaced`, the first record in a
// log file that took the place of the one the player was writing.
//
// A log from a player before that had no such record. There a run begins
// with the first record a start of the player writes to its log file: the
// search for its first reader when a card is named, otherwise the first
// display-position record ("0:0"). Such a record begins a new run when it
// cannot belong to the run before:
// - a reader search, unless that run is still connecting its cards: no
//   display-position record yet, every search so far ended in a connection,
//   fewer than five searches, no start-up failure recorded (the sample
//   upload's errors, the usage record) and no sample upload left unfinished;
// - a display-position record "0:0", when the run before has already shown
//   its first frame (only a display without graphics cards shows "0:0" again,
//   once every 1/62 s, so a "0:0" more than a second after the last one, or
//   after any other position but the wrap after frame 65535, is a new start), or
//   has not shown one but its start-up cannot go on (as above).
//
// Two players writing one log at once interleave their lines, and only the
// first record of each names its process: a line cannot be given to one or
// the other. A run begun by its player's own record is one player's, so a
// record its player cannot have written then shows that a second player
// writes into it, and the run's figures are mixed: a display position that
// does not follow the last one (each window frame's is one frame on, or
// "0:0" again without graphics cards; after lost lines, any), a hand-over
// before the first display, a reader search after it, an audio read or a
// stored song block before the last one's place in the song.
//
// Lines that are not records belong to the run whose records surround them;
// those before the first record to the first run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logtools/log_reader.hpp"

namespace vemra::logtools {

class RunSplitter {
public:
    // Whether `record` begins a new run; the first record always does.
    bool begins(const Record& record) noexcept;
    // Whether a second player writes into the current run (as of the last
    // record taken).
    bool mixed() const noexcept { return m_mixed; }
    // The process id the current run's player wrote first, if it did.
    std::optional<std::uint64_t> pid() const noexcept { return m_pid; }

private:
    enum class Search : std::uint8_t { none, searching, connected, failed };

    bool startUpCanGoOn() const noexcept;
    bool beginsOldStyle(const Record& record) const noexcept;
    bool notOurs(const Record& record) const noexcept;
    void reset() noexcept { *this = RunSplitter{}; }
    void track(const Record& record) noexcept;

    bool m_any = false;
    bool m_onePlayer = false;       // begun by its player's own record
    bool m_mixed = false;
    std::optional<std::uint64_t> m_pid;
    bool m_anyCursor = false;       // lines were lost (or the run began mid-show): any display follows
    std::optional<std::uint64_t> m_lastReadIndex;
    std::optional<std::uint64_t> m_lastWriterIndex;
    unsigned m_searches = 0;
    Search m_search = Search::none;
    bool m_startUpFailed = false;
    bool m_uploadBegun = false;
    bool m_uploadDone = false;
    unsigned m_uploadChunks = 0;
    bool m_displayed = false;
    HalfFrame m_lastCursor{};
    std::uint64_t m_lastDisplayTs = 0;
};

struct RunInfo {
    std::size_t number = 0;         // from 1
    std::uint64_t begin = 0;        // offset of its first line in the file
    std::uint64_t end = 0;          // offset just after its last line
    std::uint64_t firstTs = 0;      // of its first record
    std::uint64_t lastTs = 0;       // of its last record
    LineCounts lines;
    std::uint64_t frames = 0;       // display-position records
    unsigned graphicsCards = 0;     // highest card id seen, plus one
    bool musicCard = false;         // a music block was exchanged
    std::optional<std::uint64_t> pid;  // of its player, when it wrote it first
    bool mixed = false;             // a second player wrote into it: its figures are mixed
    bool wroteOn = false;           // its player wrote on after the next run began: mixed into that one

    double durationSeconds() const noexcept { return double(lastTs - firstTs) / 1000.0; }
};

// Follows a walk through the log and tells its runs apart.
class RunTracker {
public:
    // Takes the next record, at `offset`, with the walk's counts so far (this
    // record included). True when it begins a new run: runs().back().
    bool add(const Record& record, std::uint64_t offset, const LineCounts& counts);
    // After the walk, with its final counts and the offset it ended at.
    void finish(const LineCounts& counts, std::uint64_t end);

    const std::vector<RunInfo>& runs() const noexcept { return m_runs; }

private:
    RunSplitter m_splitter;
    std::vector<RunInfo> m_runs;
    LineCounts m_atStart;  // the walk's counts before the current run's first record
};

// Every run of the log, in order. Error: a read error's name.
Result<std::vector<RunInfo>> listRuns(LogFile& log, const std::function<void(std::uint64_t)>& progress);

// Run `number` (from 1), or the last when `number` is 0; nullptr when the log
// has no such run.
const RunInfo* chooseRun(const std::vector<RunInfo>& runs, std::size_t number) noexcept;

// Milliseconds since the epoch as "2024-06-10T06:13:20.123Z".
std::string utcTime(std::uint64_t ms);

// One line per run, `chosen` marked with "*".
//
// Beyond a screenful, only the first and the last runs (and the chosen one)
// are listed, with a line saying how many are not; `RunList::all` lists
// every one (--runs).
enum class RunList : std::uint8_t { screenful, all };
std::string describeRuns(const std::vector<RunInfo>& runs, const RunInfo* chosen, RunList list = RunList::screenful);

}  // namespace vemra::logtools

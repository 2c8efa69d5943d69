#pragma once
// Following the log a player is writing, as the crew watches the show: the
// picture, each card, the song, the newest warnings, and the alarms that
// must reach somebody. Fed record by record (LiveRun) or by following the
// file like tail -F (Watcher); the views only show a WatchStatus.
//
//   Watcher watcher{"vemra.log"};
//   for (;;) {
//       watcher.poll();                         // reads only the new bytes
//       const WatchStatus status = watcher.status(nowMs());
//       ... show it; watcher.acknowledge() when the crew has seen the alarms
//   }

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "logtools/log_reader.hpp"
#include "logtools/run_events.hpp"
#include "logtools/runs.hpp"
#include "protocol/show.hpp"

namespace vemra::watch {

// When an alarm is raised.
inline constexpr std::uint64_t cardSilenceAlarmMs = freezeMs;  // a card has not answered for this long
inline constexpr double leadAlarmSeconds = 0.25;          // the song lead fell under this
inline constexpr std::uint64_t logSilenceAlarmMs = 1'000; // no record for this long: the run ended or hangs
inline constexpr std::uint64_t recentMs = 10'000;         // "the last 10 s" of round trips and overtakes

struct CardStatus {
    // reconnecting: stopped, and the player tries to reach the card again
    // (VEMRA_RECONNECT=1); back in the show it is running again.
    enum class State : std::uint8_t { running, waiting, stopped, reconnecting };
    unsigned id = 0;
    State state = State::running;
    std::uint64_t waitingMs = 0;                 // since it was given its half-frame (waiting)
    std::optional<std::uint64_t> lastRoundTripMs;
    std::optional<std::uint64_t> p95RoundTripMs; // over the last 10 s
    std::optional<double> stoppedAt;             // seconds since the run began; none once back
    std::string reason;                          // why it stopped, printable
};

struct MusicStatus {
    bool present = false;                        // the run has a music card
    double bytesPerSecond = 0;                   // stored in the last second
    std::optional<double> leadSeconds;           // delivered minus read, at the last read
    std::uint64_t recentOvertakes = 0;           // reads that overtook the writer, last 10 s
    std::optional<double> stoppedAt;             // none once back
    std::string reason;
    bool reconnecting = false;                   // stopped, and the player tries to reach it again
};

struct Alarm {
    std::uint64_t atMs = 0;  // wall clock when raised
    std::string text;        // printable
};

struct WatchStatus {
    bool runSeen = false;                 // false: waiting for a run to begin
    std::size_t runNumber = 0;            // runs begun in this log since the watch started, from 1
    double runSeconds = 0;                // since the run's first record
    double framesPerSecond = 0;           // window frames in the last second
    double picturesPerSecond = 0;         // new pictures in the last second: frames that painted a half-frame
    std::optional<std::uint64_t> sinceNewPictureMs;
    std::vector<CardStatus> graphics;
    MusicStatus music;
    std::vector<std::string> warnings;    // the newest warnings and errors, oldest first, printable
    std::vector<Alarm> alarms;            // raised and not acknowledged, oldest first
    std::string note;                     // what the watch itself has to say (a new run, a replaced log)

    bool allWell() const noexcept;
};

// The figures of one run, from the meaning every record has for them
// (logtools::RunEvents, shared with vemra-stats).
class LiveRun : private logtools::RunEvents::Listener {
public:
    explicit LiveRun(std::uint64_t firstTs) : m_firstTs{firstTs} {}
    void add(const logtools::Record& record);
    // A second player writes into this run (logtools::RunSplitter::mixed).
    void mixed();
    // As of wall-clock `nowMs`: alarms that became due are raised.
    WatchStatus status(std::uint64_t nowMs);
    void acknowledge() { m_alarms.clear(); }
    std::uint64_t lastTs() const noexcept { return m_lastTs; }

private:
    struct Card {
        CardStatus status;
        std::optional<std::uint64_t> askedAt;    // when it was given the half-frame it owes
        std::deque<std::pair<std::uint64_t, std::uint64_t>> trips;  // (ts, ms), last 10 s
        bool silenceRaised = false;
    };

    void frame(std::uint64_t ts) override;
    void newPicture(std::uint64_t ts) override;
    void cardAsked(unsigned card, std::uint64_t ts) override;
    void cardAnswered(unsigned card, std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) override;
    void cardStopped(unsigned card, std::uint64_t ts, const std::string& reason) override;
    void cardSkipped(unsigned card, std::uint64_t ts) override;
    void musicAsked(std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) override;
    void musicExchanged(std::uint64_t ts) override;
    void musicStored(std::uint64_t ts, std::uint64_t bytes, std::uint64_t delivered) override;
    void musicStopped(std::uint64_t ts, const std::string& reason) override;
    void cardReconnecting(unsigned card, std::uint64_t ts) override;
    void cardBack(unsigned card, std::uint64_t ts, std::optional<std::uint64_t> awayMs) override;
    void musicReconnecting(std::uint64_t ts) override;
    void musicBack(std::uint64_t ts, std::optional<std::uint64_t> awayMs) override;
    void audioRead(std::uint64_t ts, std::uint64_t frames, std::optional<std::int64_t> leadBytes) override;
    void logGap(const logtools::LogGap& gap) override;

    Card& card(std::uint64_t id);
    void stopCard(unsigned id, std::uint64_t ts, std::string reason);
    void raise(std::uint64_t nowMs, std::string text);
    double at(std::uint64_t ts) const noexcept { return (double(ts) - double(m_firstTs)) / 1000.0; }

    logtools::RunEvents m_events;
    std::uint64_t m_firstTs;
    std::uint64_t m_lastTs = 0;
    std::deque<std::uint64_t> m_frames;     // display records, last second
    std::deque<std::uint64_t> m_pictures;   // of them, those that painted something new
    std::optional<std::uint64_t> m_lastPictureTs;
    std::vector<Card> m_cards;
    MusicStatus m_music;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_stored;   // (ts, bytes), last second
    std::deque<std::uint64_t> m_overtakes;                          // ts, last 10 s
    bool m_leadRaised = false;
    bool m_songAhead = false;   // the song has been ahead of the reads once
    std::optional<std::uint64_t> m_firstReadTs;
    static constexpr std::uint64_t songStartGraceMs = 1'000;
    bool m_silenceRaised = false;
    bool m_mixed = false;
    std::deque<std::string> m_warnings;
    std::vector<Alarm> m_alarms;
    std::vector<std::string> m_pendingAlarms;  // raised by records, stamped at the next status
};

// Follows a log file like tail -F: only the new bytes are read; a torn last
// line waits for its rest; a file truncated, replaced, or deleted and created
// again is read from its start; a new run appended to it replaces the one
// watched, with a note. A pipe or a FIFO is read as it comes, never waited
// on: without a writer the note says the watch is waiting for the player,
// and a FIFO's next writer is read as it writes.
class Watcher {
public:
    explicit Watcher(std::string path) : m_path{std::move(path)} {}
    // Reads what was written since the last poll.
    void poll();
    WatchStatus status(std::uint64_t nowMs);
    void acknowledge();

private:
    void reopen();
    void take(std::string_view lines);

    std::string m_path;
    Fd m_fd;
    std::uint64_t m_inode = 0;
    bool m_regular = true;          // false: a pipe or a FIFO
    std::uint64_t m_offset = 0;     // bytes read
    std::string m_partial;          // a line without its line feed yet
    logtools::RunSplitter m_splitter;
    std::optional<LiveRun> m_run;
    std::size_t m_runs = 0;
    std::string m_note;
    bool m_caughtUp = false;  // the log as it was at the start has been read
};

}  // namespace vemra::watch

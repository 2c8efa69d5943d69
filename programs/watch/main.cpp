// vemra-watch's command line and its output when no terminal watches: one
// plain line or one JSON object a second, or a single status (--once).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "logtools/tool.hpp"
#include "program/printable.hpp"
#include "program/program.hpp"
#include "protocol/music_applet.hpp"
#include "watch/terminal_view.hpp"
#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

// The alarm limits are written out here by hand; a change to the constants in watch.hpp needs the
// same change in this text.
constexpr std::string_view helpText =
    "Usage: vemra-watch [--json | --once] [LOG]\n"
    "Watch the log a Vemra player is writing (default: vemra.log) during the show:\n"
    "the picture, each card, the song, the newest warnings, and alarms.\n"
    "\n"
    "  --json      one JSON object a second instead of a plain line\n"
    "  --once      one status, then exit: 0 when all is well, 1 when not\n"
    "  --help      display this help and exit\n"
    "  --version   output version information and exit\n"
    "\n"
    "On a terminal the view is redrawn in place: q ends the watch (never the\n"
    "player), space acknowledges the alarms. Elsewhere one line a second.\n"
    "Alarms: a card stops; a card has not answered for 250 ms; the song lead\n"
    "falls under 0.25 s or a read overtakes the writer; no record for a second;\n"
    "the log lost lines (a full or stalled disk); two players write the log.\n"
    "LOG may be a pipe or a FIFO; without a writer the watch waits for the player.\n"
    "Exit status: 0 if OK, 1 with --once when not all is well or the log cannot\n"
    "be read, 2 on a command-line mistake. See vemra-watch(1).\n";

// Wall clock rather than a steady one, because LiveRun subtracts the records' own timestamps from
// it.
std::uint64_t nowMs() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string stateText(const CardStatus& card) {
    switch (card.state) {
        case CardStatus::State::running: return "running";
        case CardStatus::State::waiting: return "waiting " + std::to_string(card.waitingMs) + " ms";
        case CardStatus::State::stopped:
        case CardStatus::State::reconnecting: {
            char at[32];
            // LiveRun sets stoppedAt together with both of these states; the zero merely covers a
            // CardStatus filled in some other way.
            std::snprintf(at, sizeof at, "%.1f", card.stoppedAt.value_or(0));
            return std::string{"STOPPED at "} + at + " s: " + card.reason +
                   (card.state == CardStatus::State::reconnecting ? "; RECONNECTING" : "");
        }
    }
    // Reached by no named state. Leaving out a default case lets the compiler warn when a state is
    // added without its text.
    return "";
}

std::string plainLine(const WatchStatus& status) {
    // Without a run the figures are all defaults, so they are left out rather than printed as
    // zeros.
    if (!status.runSeen) return "waiting for a run to begin" + (status.note.empty() ? "" : "; " + status.note);
    char head[160];
    std::snprintf(head, sizeof head, "run %zu %.1f s | %.0f pictures/s of %.0f frames/s", status.runNumber,
                  status.runSeconds, status.picturesPerSecond, status.framesPerSecond);
    std::string line = head;
    if (status.sinceNewPictureMs) line += ", new " + std::to_string(*status.sinceNewPictureMs) + " ms ago";
    for (const CardStatus& card : status.graphics) {
        line += " | gfx" + std::to_string(card.id) + " " + stateText(card);
        // The last round trip stays on show however old it is, while the p95 disappears once ten
        // seconds pass without a measured answer.
        if (card.lastRoundTripMs) line += " " + std::to_string(*card.lastRoundTripMs) + " ms";
        if (card.p95RoundTripMs) line += " (p95 " + std::to_string(*card.p95RoundTripMs) + ")";
    }
    // A run without a music card gets no music part at all, instead of one that reads like a
    // silent card.
    if (status.music.present) {
        char music[128];
        std::snprintf(music, sizeof music, " | music %.0f B/s", status.music.bytesPerSecond);
        line += music;
        if (status.music.leadSeconds) {
            std::snprintf(music, sizeof music, " lead %.2f s", *status.music.leadSeconds);
            line += music;
        }
        line += " overtakes " + std::to_string(status.music.recentOvertakes);
        if (status.music.stoppedAt) line += " STOPPED: " + status.music.reason;
        if (status.music.reconnecting) line += "; RECONNECTING";
    }
    // Alarms are repeated on each line for as long as they stand, since nothing acknowledges them
    // outside the terminal view.
    for (const Alarm& alarm : status.alarms) line += " | ALARM: " + alarm.text;
    if (!status.note.empty()) line += " | " + status.note;
    return line;
}

std::string jsonLine(const WatchStatus& status) {
    using json = nlohmann::ordered_json;
    // Absent figures become null, so a reader finds the same keys in each object. Both branches
    // must be json for the conditional to have one type.
    const auto orNull = [](const auto& value) { return value ? json(*value) : json(nullptr); };
    // Made an array explicitly: a default json value is null, and a run without cards would then
    // print null instead of an empty list.
    json graphics = json::array();
    for (const CardStatus& card : status.graphics) {
        const char* state = card.state == CardStatus::State::running        ? "running"
                            : card.state == CardStatus::State::waiting      ? "waiting"
                            : card.state == CardStatus::State::reconnecting ? "reconnecting"
                                                                            : "stopped";
        graphics.push_back({{"id", card.id}, {"state", state}, {"waiting_ms", card.waitingMs},
                            {"last_round_trip_ms", orNull(card.lastRoundTripMs)},
                            {"p95_round_trip_ms", orNull(card.p95RoundTripMs)},
                            {"stopped_at_s", orNull(card.stoppedAt)}, {"reason", card.reason}});
    }
    // Stays null when the run has no music card, which sets that case apart from a card that
    // stores nothing.
    json music = nullptr;
    if (status.music.present)
        music = {{"bytes_per_s", status.music.bytesPerSecond},
                 {"playback_bytes_per_s", songSampleRate},
                 {"lead_s", orNull(status.music.leadSeconds)},
                 {"recent_overtakes", status.music.recentOvertakes},
                 {"stopped_at_s", orNull(status.music.stoppedAt)},
                 {"reason", status.music.reason},
                 {"reconnecting", status.music.reconnecting}};
    json alarms = json::array();
    for (const Alarm& alarm : status.alarms) alarms.push_back({{"at_ms", alarm.atMs}, {"text", alarm.text}});
    // The ordered json type keeps the keys in the order written here; the plain one would sort
    // them.
    const json object = {{"run_seen", status.runSeen},
                         {"run", status.runNumber},
                         {"run_s", status.runSeconds},
                         {"frames_per_s", status.framesPerSecond},
                         {"pictures_per_s", status.picturesPerSecond},
                         {"since_new_picture_ms", orNull(status.sinceNewPictureMs)},
                         {"graphics_cards", graphics},
                         {"music_card", music},
                         {"warnings_and_errors", status.warnings},
                         {"alarms", alarms},
                         {"all_well", status.allWell()},
                         {"note", status.note}};
    // An indent of -1 keeps the object on one line, as output read line by line needs. Bytes that
    // are not valid UTF-8 are replaced, where the default handler would throw and end the watch.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

int run(int argc, char** argv) {
    bool json = false;
    bool once = false;
    logtools::CommonRequest request;
    // The callbacks set the two flags above while the command line is read, so neither flag means
    // anything before readCommandLine() returns.
    const std::vector<logtools::OwnOption> own{{"json", false, [&](const char*) { return json = true; }},
                                               {"once", false, [&](const char*) { return once = true; }}};
    // A result ends the program with that exit status; an empty one means the watch goes on.
    if (const auto status =
            logtools::readCommandLine(argc, argv, helpText, own, request,
                                      {.runOptions = logtools::RunOptions::none, .defaultLog = "vemra.log"}))
        return *status;
    const std::string& log = request.log;

    Watcher watcher{log};
    // Output is checked after each status, so a watch whose lines can no longer be written ends
    // with a failure instead of running on unheard.
    const auto show = [&](const WatchStatus& status) {
        logtools::writeOut((json ? jsonLine(status) : plainLine(status)) + "\n");
        return logtools::checkStandardOutput();
    };
    if (once) {
        // poll() returns nothing, so an unreadable log has to be found here to be told apart from
        // one in which no run has begun. The continuous watch makes no such check.
        if (::access(log.c_str(), R_OK) != 0) {
            program::report("cannot read '" + program::printable(log) + "'");
            return program::exitFailure;
        }
        watcher.poll();
        // status() raises the pending and overdue alarms, so allWell() below takes them into
        // account. A log whose last record is over a second old is therefore not well, even if its
        // run ended normally.
        const WatchStatus status = watcher.status(nowMs());
        if (!show(status)) return program::exitFailure;
        return status.allWell() ? program::exitOk : program::exitFailure;
    }
    // Both ends must be terminals, as the view draws on one and takes its keys from the other.
    // With either redirected, or with --json, lines are written instead.
    if (!json && ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDIN_FILENO) == 1) return runTerminalView(watcher);
    // One line a second, and one at once for a new alarm: the log is looked
    // at ten times a second (a stat and a read of what is new), so an alarm
    // is out well within half a second of its record.
    std::uint64_t shownAt = 0;
    // Together with shownAt at zero this makes the first pass print at once, whatever the log
    // holds.
    std::size_t alarmsShown = 0;
    for (;;) {
        watcher.poll();
        // Read after the poll, so that records just taken in do not normally lie ahead of it.
        const std::uint64_t now = nowMs();
        const WatchStatus status = watcher.status(now);
        // After a line at 10000 the next is due at 11000. An alarm seen at 10300 is printed at
        // once and moves the following line to 11300. A repeated alarm with the same text does not
        // raise the count and waits for its turn.
        if (now >= shownAt + 1000 || status.alarms.size() > alarmsShown) {
            if (!show(status)) return program::exitFailure;
            shownAt = now;
        }
        // Updated on each pass, printed or not: when a new run starts with no alarms the count
        // falls, and its first alarm must again exceed what is remembered here.
        alarmsShown = status.alarms.size();
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
}

}  // namespace
}  // namespace vemra::watch

int main(int argc, char** argv) { return vemra::watch::run(argc, argv); }

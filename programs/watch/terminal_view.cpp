// vemra-watch on a terminal: the status redrawn in place four times a second,
// the keys read between two redraws.

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program/program.hpp"
#include "protocol/music_applet.hpp"
#include "watch/terminal_view.hpp"

// Real functions instead of curses' function-like macros: a macro `erase()`
// or `clear()` would swallow std::vector::erase and std::string::clear.
// Included last, so its OK and ERR macros cannot reach our headers.
#define NCURSES_NOMACROS
#include <curses.h>

namespace vemra::watch {
namespace {

// How long getch waits for a key: the view is redrawn at least this often.
constexpr int redrawMs = 250;
// The song lead bar: this many cells for 0 to 2 s of sound.
constexpr int leadBarCells = 20;
constexpr double leadBarSeconds = 2.0;

// The attributes each kind of text is drawn in; with colour, or in reverse
// and bold where NO_COLOR is set or the terminal has none.
struct Style {
    attr_t title = A_BOLD;
    attr_t alarm = A_REVERSE | A_BOLD;
    attr_t bad = A_BOLD;       // a stop, an overtake, a lead under the alarm
    attr_t late = A_BOLD;      // a card owing its half-frame, a note
    attr_t good = A_NORMAL;
};

// One piece of a line in one attribute.
struct Segment {
    std::string text;
    attr_t attr = A_NORMAL;
};

struct Line {
    // The lower, the longer the line stays when the terminal is too small:
    // an alarm outlasts the warnings.
    int rank = 0;
    std::vector<Segment> segments;
    bool band = false;        // drawn across the whole width in its attribute (an alarm)
    bool atBottom = false;    // the hint, on the last row
};

constexpr int rankTitle = 0;
constexpr int rankAlarm = 1;
constexpr int rankHint = 2;
constexpr int rankCard = 3;
constexpr int rankNote = 4;
constexpr int rankWarning = 5;
constexpr int rankSpacing = 6;

// Owns the curses screen: endwin() on every way out, an exception included,
// or the shell is left without echo and in the alternate screen.
class Screen {
public:
    // newterm, not initscr: initscr ends the process itself when TERM names
    // no known terminal.
    Screen() : m_screen{newterm(nullptr, stdout, stdin)} {}
    ~Screen() {
        if (m_screen == nullptr) return;
        endwin();
        delscreen(m_screen);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    explicit operator bool() const noexcept { return m_screen != nullptr; }

private:
    SCREEN* m_screen;
};

Style chooseStyle() {
    Style style;
    if (std::getenv("NO_COLOR") != nullptr || !has_colors() || start_color() == ERR) return style;
    // The terminal's own background, where it lets us keep it: a view on a
    // light terminal stays light.
    const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
    init_pair(1, COLOR_WHITE, COLOR_RED);
    init_pair(2, COLOR_RED, background);
    init_pair(3, COLOR_YELLOW, background);
    init_pair(4, COLOR_GREEN, background);
    style.alarm = COLOR_PAIR(1) | A_BOLD;
    style.bad = COLOR_PAIR(2) | A_BOLD;
    style.late = COLOR_PAIR(3);
    style.good = COLOR_PAIR(4);
    return style;
}

std::uint64_t nowMs() {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string format(const char* pattern, auto... values) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A picture frozen since the show began is an hour old, not "3208.3 s".
std::string duration(std::uint64_t ms) {
    const auto seconds = static_cast<unsigned long long>(ms / 1000);
    if (ms < 1000) return format("%llu ms", static_cast<unsigned long long>(ms));
    if (ms < 60'000) return format("%.1f s", double(ms) / 1000);
    if (ms < 3'600'000) return format("%llu min %02llu s", seconds / 60, seconds % 60);
    return format("%llu h %02llu min", seconds / 3600, seconds / 60 % 60);
}

std::string milliseconds(const std::optional<std::uint64_t>& ms) {
    return ms ? format("%4llu ms", static_cast<unsigned long long>(*ms)) : std::string{"   - ms"};
}

std::string clockTime(std::uint64_t ms) {
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm local{};
    char text[16] = "--:--:--";
    if (localtime_r(&seconds, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Terminal cells a text takes: one a character. Text from a log is already
// printable, so there are no controls; wide characters are rare enough to
// accept being counted as one.
int cells(std::string_view text) {
    return int(std::count_if(text.begin(), text.end(), [](char c) { return (std::uint8_t(c) & 0xC0) != 0x80; }));
}

// The start of `text` that fits in `width` cells, never cutting a character.
std::string_view cut(std::string_view text, int width) {
    int used = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((std::uint8_t(text[at]) & 0xC0) == 0x80) continue;
        if (used == width) return text.substr(0, at);
        ++used;
    }
    return text;
}

std::string leadBar(double seconds) {
    const int filled = std::clamp(int(seconds / leadBarSeconds * leadBarCells + 0.5), 0, leadBarCells);
    return "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(leadBarCells - filled), '.') + "]";
}

Line cardLine(const CardStatus& card, const Style& style) {
    Line line{rankCard, {{format("gfx %-4u last %s  p95 %s  ", card.id, milliseconds(card.lastRoundTripMs).c_str(),
                                 milliseconds(card.p95RoundTripMs).c_str())}}};
    switch (card.state) {
        case CardStatus::State::running:
            line.segments.push_back({"running", style.good});
            break;
        case CardStatus::State::waiting:
            line.segments.push_back({"waiting " + duration(card.waitingMs),
                                     card.waitingMs >= cardSilenceAlarmMs ? style.bad : style.late});
            break;
        case CardStatus::State::stopped:
        case CardStatus::State::reconnecting:
            line.segments.push_back(
                {format("stopped at %.1f s: ", card.stoppedAt.value_or(0)) + card.reason +
                     (card.state == CardStatus::State::reconnecting ? "; reconnecting" : ""),
                 style.bad});
            break;
    }
    return line;
}

void addMusic(std::vector<Line>& lines, const MusicStatus& music, const Style& style) {
    Line delivery{rankCard, {{format("music    %5.0f B/s, playback takes %u", music.bytesPerSecond,
                                     unsigned{songSampleRate})}}};
    const auto overtakes = static_cast<unsigned long long>(music.recentOvertakes);
    const auto recentSeconds = static_cast<unsigned long long>(recentMs / 1000);
    delivery.segments.push_back(
        {format("   overtakes %llu in %llu s", overtakes, recentSeconds), overtakes > 0 ? style.bad : A_NORMAL});
    lines.push_back(std::move(delivery));

    Line song{rankCard, {{"song     "}}};
    if (music.leadSeconds) {
        const attr_t shown = *music.leadSeconds < leadAlarmSeconds ? style.bad : style.good;
        song.segments.push_back({format("lead %5.2f s ", *music.leadSeconds), shown});
        song.segments.push_back({leadBar(*music.leadSeconds), shown});
    } else {
        song.segments.push_back({"no read of the song yet"});
    }
    lines.push_back(std::move(song));

    if (music.stoppedAt)
        lines.push_back(
            {rankCard,
             {{"music    "},
              {format("stopped at %.1f s: ", *music.stoppedAt) + music.reason +
                   (music.reconnecting ? "; reconnecting" : ""),
               style.bad}}});
}

// The whole view, top to bottom, before it is fitted to the terminal.
std::vector<Line> describe(const WatchStatus& status, const Style& style) {
    std::vector<Line> lines;
    const Line spacing{rankSpacing, {}};
    if (status.runSeen)
        lines.push_back(
            {rankTitle, {{format("vemra-watch  run %zu  %.1f s", status.runNumber, status.runSeconds), style.title}}});
    else
        lines.push_back({rankTitle, {{"vemra-watch  waiting for a run to begin", style.title}}});
    // On a line of its own: after the title it would be cut on the first
    // terminal narrower than both.
    if (!status.note.empty()) lines.push_back({rankNote, {{status.note, style.late}}});

    if (status.runSeen) {
        lines.push_back(spacing);
        Line picture{rankCard, {{format("picture  %.0f new pictures/s of %.0f frames/s   ", status.picturesPerSecond,
                                        status.framesPerSecond)}}};
        if (status.sinceNewPictureMs)
            picture.segments.push_back({"last new " + duration(*status.sinceNewPictureMs) + " ago",
                                        *status.sinceNewPictureMs >= cardSilenceAlarmMs ? style.late : A_NORMAL});
        else
            picture.segments.push_back({"no new picture yet"});
        lines.push_back(std::move(picture));
        for (const CardStatus& card : status.graphics) lines.push_back(cardLine(card, style));
        if (status.music.present) addMusic(lines, status.music, style);
    }

    if (!status.warnings.empty()) {
        lines.push_back(spacing);
        lines.push_back({rankSpacing, {{"newest warnings and errors", style.title}}});
        for (const std::string& warning : status.warnings) lines.push_back({rankWarning, {{warning}}});
    }

    if (!status.alarms.empty()) lines.push_back(spacing);
    for (const Alarm& alarm : status.alarms)
        lines.push_back({rankAlarm, {{"ALARM " + clockTime(alarm.atMs) + "  " + alarm.text, style.alarm}}, true});

    Line hint{rankHint, {{"q quit  space acknowledge"}}, false, true};
    if (!status.alarms.empty())
        hint.segments.push_back(
            {format(status.alarms.size() == 1 ? "   %zu alarm" : "   %zu alarms", status.alarms.size()), style.bad});
    lines.push_back(std::move(hint));
    return lines;
}

// Drops what matters least until the rest fits; of equals the earliest goes
// first: the oldest warning, the oldest alarm (the hint still counts them).
void fit(std::vector<Line>& lines, std::size_t rows) {
    while (lines.size() > rows) {
        const auto least =
            std::max_element(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.rank < b.rank; });
        lines.erase(least);
    }
}

void draw(const WatchStatus& status, const Style& style) {
    int rows = 0;
    int width = 0;
    getmaxyx(stdscr, rows, width);
    // Erased and written into curses' copy of the screen, which refresh()
    // then sends as the difference: nothing blinks.
    erase();
    if (rows > 0 && width > 0) {
        std::vector<Line> lines = describe(status, style);
        fit(lines, std::size_t(rows));
        int y = 0;
        for (const Line& line : lines) {
            const int row = line.atBottom ? rows - 1 : y++;
            int x = 0;
            for (const Segment& segment : line.segments) {
                if (x >= width) break;
                const std::string_view shown = cut(segment.text, width - x);
                attrset(segment.attr);
                mvaddnstr(row, x, shown.data(), int(shown.size()));
                x += cells(shown);
            }
            if (line.band && x < width) mvhline(row, x, ' ', width - x);
            attrset(A_NORMAL);
        }
    }
    refresh();
}

}  // namespace

int runTerminalView(Watcher& watcher) {
    // The terminal's character set, for the names in a log that are not ASCII.
    std::setlocale(LC_CTYPE, "");
    const Screen screen;
    if (!screen) {
        program::report("cannot use this terminal (is TERM set?); --json or a pipe gives plain lines");
        return program::exitFailure;
    }
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // getch waits up to the next redraw, not forever and not never: a key
    // is answered at once, and the view still moves while nobody types.
    timeout(redrawMs);
    const Style style = chooseStyle();

    std::size_t alarmsShown = 0;
    std::uint64_t newestAlarmShown = 0;
    for (;;) {
        watcher.poll();
        const WatchStatus status = watcher.status(nowMs());
        // By the newest alarm's time too: at the kept maximum a new alarm
        // pushes out the oldest, and the count stays the same.
        const std::uint64_t newestAlarm = status.alarms.empty() ? 0 : status.alarms.back().atMs;
        if (status.alarms.size() > alarmsShown || newestAlarm > newestAlarmShown) beep();
        alarmsShown = status.alarms.size();
        newestAlarmShown = std::max(newestAlarmShown, newestAlarm);
        draw(status, style);

        const int key = getch();
        if (key == 'q' || key == 'Q') return program::exitOk;
        if (key == ' ') watcher.acknowledge();
        // KEY_RESIZE: curses has taken the new size already; the next draw
        // uses it.
    }
}

}  // namespace vemra::watch

// gnuplot's script for a run's three plots.

#include "stats/plot.hpp"

#include <algorithm>

#include "format.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::stats {
namespace {

// gnuplot: a single-quoted string.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string{"''"} : std::string{c};
    return out + "'";
}

// One series of a plot: named data and how it is drawn.
struct Plotted {
    std::string name;
    std::vector<Point> points;
    std::string style;
};

// gnuplot: a whole range, or one widened around a single value (gnuplot
// would warn of an empty range).
std::string range(const char* axis, double low, double high) {
    if (low == high) {
        low -= 1;
        high += 1;
    }
    return format("set %srange [%.6g:%.6g]\n", axis, low, high);
}

// Where a plot's y axis begins.
enum class YAxis : std::uint8_t { fromZero, fitted };

// gnuplot: one plot into `output`, with the series that have points and a
// dashed level line at `level`.
std::string plot(const std::string& output, const std::string& title, const std::string& yLabel,
                 const std::vector<Plotted>& series, double level, YAxis axis) {
    const bool fromZero = axis == YAxis::fromZero;
    std::string text = "set output " + quoted(output) + "\nset title " + quoted(title) + "\nset ylabel " +
                       quoted(yLabel) + "\n";
    double xLow = 0, xHigh = 0, yLow = fromZero ? 0 : level, yHigh = level;
    bool any = false;
    std::string command;
    for (const Plotted& one : series) {
        if (one.points.empty()) continue;
        text += "$" + one.name + " << EOD\n";
        for (const Point& point : one.points) {
            text += format("%.3f %.3f\n", point.at, point.value);
            xLow = any ? std::min(xLow, point.at) : point.at;
            xHigh = any ? std::max(xHigh, point.at) : point.at;
            yLow = std::min(yLow, point.value);
            yHigh = std::max(yHigh, point.value);
            any = true;
        }
        text += "EOD\n";
        command += (command.empty() ? "plot $" : ", $") + one.name + " " + one.style;
    }
    if (!any) return text + "set xrange [0:1]\nset yrange [0:1]\nset label 1 'no data' at graph 0.5, graph 0.5 "
                            "center\nplot NaN notitle\nunset label 1\n";
    text += range("x", xLow, xHigh) + range("y", yLow, yHigh * (fromZero ? 1.1 : 1));
    return text + command + format(", %.6g with lines dashtype 2 linecolor rgb 'black' notitle\n", level);
}

}  // namespace

std::string plotScript(const RunStats& stats) {
    std::string script = "set terminal pngcairo size 960,540\nset grid\nset key outside right top\n"
                         "set xlabel 'time since the run began (s)'\n";
    script += plot(std::string{plotFiles[0]}, "Frame rate, in each whole second of the window",
                   "frames per second (dashed: 62)",
                   {{"fps", stats.frameRate, "with steps linewidth 2 title 'frames'"}},
                   62, YAxis::fromZero);

    std::vector<Plotted> roundTrips;
    for (const GraphicsCard& card : stats.graphics)
        roundTrips.push_back({"graphics" + std::to_string(card.id), card.series,
                              "with points pointsize 0.5 title 'graphics card " + std::to_string(card.id) + "'"});
    if (stats.music)
        roundTrips.push_back({"music", stats.music->series, "with points pointsize 0.5 title 'music card'"});
    script += plot(std::string{plotFiles[1]}, "Round trip of each block", "ms", roundTrips, 0, YAxis::fromZero);

    Plotted lead{"lead", {}, "with lines title 'lead'"};
    Plotted overtakes{"overtakes", {}, "with points pointtype 7 linecolor rgb 'red' title 'overtakes'"};
    if (stats.music) {
        for (const Point& point : stats.music->lead) {
            lead.points.push_back({point.at, point.value / songSampleRate});
            if (point.value < 0) overtakes.points.push_back(lead.points.back());
        }
    }
    script += plot(std::string{plotFiles[2]}, "Song lead: delivered minus read, at every read",
                   "seconds of sound", {lead, overtakes}, 0, YAxis::fitted);
    return script + "unset output\n";
}

}  // namespace vemra::stats

// gnuplot's script for a run's three plots.

#include "stats/plot.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "format.hpp"
#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"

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

// A plot is a picture of about a thousand pixel columns: beyond a few
// thousand points a series is drawn from the lowest and the highest point of
// each column, so no spike is lost and a long log plots fast.
constexpr std::size_t plottedColumns = 2000;

std::vector<Point> decimated(const std::vector<Point>& points) {
    if (points.size() <= 2 * plottedColumns) return points;
    double low = points.front().at, high = points.front().at;
    for (const Point& point : points) {
        low = std::min(low, point.at);
        high = std::max(high, point.at);
    }
    const double width = (high - low) / plottedColumns;
    std::vector<Point> kept;
    std::size_t column = 0;
    std::optional<Point> lowest, highest;
    bool broken = false;  // a gap (NaN) in the column: the line breaks there
    const auto close = [&] {
        if (lowest && highest) {
            if (lowest->at <= highest->at) kept.insert(kept.end(), {*lowest, *highest});
            else kept.insert(kept.end(), {*highest, *lowest});
        }
        if (broken && lowest) kept.push_back({lowest->at, std::nan("")});
        lowest.reset();
        highest.reset();
        broken = false;
    };
    for (const Point& point : points) {
        const std::size_t at = width > 0 ? std::min(plottedColumns - 1, std::size_t((point.at - low) / width)) : 0;
        if (at != column) {
            close();
            column = at;
        }
        if (std::isnan(point.value)) {
            broken = true;
            continue;
        }
        if (!lowest || point.value < lowest->value) lowest = point;
        if (!highest || point.value > highest->value) highest = point;
    }
    close();
    return kept;
}

// Where a plot's y axis begins.
enum class YAxis : std::uint8_t { fromZero, fitted };

// gnuplot: one panel, with the series that have points and a dashed level
// line at `level`.
std::string panel(const std::string& title, const std::string& yLabel, const std::vector<Plotted>& series,
                  double level, YAxis axis) {
    const bool fromZero = axis == YAxis::fromZero;
    std::string text = "set title " + quoted(title) + "\nset ylabel " + quoted(yLabel) + "\n";
    double xLow = 0, xHigh = 0, yLow = fromZero ? 0 : level, yHigh = level;
    bool any = false;
    std::string command;
    for (const Plotted& one : series) {
        if (one.points.empty()) continue;
        text += "$" + one.name + " << EOD\n";
        for (const Point& point : decimated(one.points)) {
            text += format("%.3f %.3f\n", point.at, point.value);
            xLow = any ? std::min(xLow, point.at) : point.at;
            xHigh = any ? std::max(xHigh, point.at) : point.at;
            if (std::isnan(point.value)) continue;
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

// gnuplot: one plot into `output`.
std::string plot(std::string_view output, const std::string& title, const std::string& yLabel,
                 const std::vector<Plotted>& series, double level, YAxis axis) {
    return "set output " + quoted(std::string{output}) + "\n" + panel(title, yLabel, series, level, axis);
}

}  // namespace

std::string plotScript(const RunStats& stats) {
    std::string script = "set terminal pngcairo size 960,540\nset grid\nset key outside right top\n"
                         "set xlabel 'time since the run began (s)'\n";
    script += plot(plotFiles[0], "Frame rate, in each whole second of the window",
                   "frames per second (dashed: " + std::to_string(showFramesPerSecond) + ")",
                   {{"fps", stats.frameRate, "with steps linewidth 2 title 'frames'"}}, showFramesPerSecond,
                   YAxis::fromZero);

    // Graphics and music cards on panels of their own: a fast music card's
    // thousands of points must not hide the graphics cards'.
    std::vector<Plotted> graphicsTrips;
    for (const GraphicsCard& card : stats.graphics)
        graphicsTrips.push_back({"graphics" + std::to_string(card.id), card.series.points(),
                                 "with points pointsize 0.5 title 'graphics card " + std::to_string(card.id) + "'"});
    std::vector<Plotted> musicTrips;
    if (stats.music)
        musicTrips.push_back({"music", stats.music->series.points(), "with points pointsize 0.5 title 'music card'"});
    script += "set output " + quoted(std::string{plotFiles[1]}) + "\nset multiplot layout 2,1\n";
    script += panel("Round trip of each graphics block", "ms", graphicsTrips, 0, YAxis::fromZero);
    script += panel("Round trip of each music block", "ms", musicTrips, 0, YAxis::fromZero);
    script += "unset multiplot\n";

    Plotted lead{"lead", {}, "with lines title 'lead'"};
    Plotted overtakes{"overtakes", {}, "with points pointtype 7 linecolor rgb 'red' title 'overtakes'"};
    if (stats.music) {
        for (const Point& point : stats.music->lead.points()) {
            lead.points.push_back({point.at, point.value / songSampleRate});
            if (point.value < 0) overtakes.points.push_back(lead.points.back());
        }
    }
    script += plot(plotFiles[2], "Song lead: delivered minus read, at every read",
                   "seconds of sound", {lead, overtakes}, 0, YAxis::fitted);
    return script + "unset output\n";
}

}  // namespace vemra::stats

// What vemra-check says: a table and the verdict for people, or the same
// facts as JSON for scripts.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/check.hpp"
#include "program/printable.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::check {

// Renders a finished check for output. textReport collects cells in a Table, which measures and
// pads them before a Painter adds colour, then appends lines on picture, sound, device and
// samples, the findings and the verdict; a list-only request ends early, after the readers and
// findings. jsonReport builds one object from the same request, run and verdict, with plain
// numbers and no colour. Both walk the plan's cards by index, so the run's results and the
// verdict's round trips need one entry per card, in plan order. The words for states and
// severities are shared, so changing one changes both outputs.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // A view into the local buffer, so the result has to be built as a string of its own before
    // returning.
    const std::string_view digits = text;
    // A comma before every third digit of the whole part, counted from its end.
    const std::size_t from = digits.starts_with('-') ? 1 : 0;
    // With no decimals there is no point to find, and the minimum turns npos into the full length;
    // the final substr then appends nothing.
    const std::size_t whole = std::min(digits.find('.'), digits.size());
    std::string out{digits.substr(0, from)};
    for (std::size_t i = from; i < whole; ++i) {
        // For 1234567.5 the whole part is 7 long, so commas go in before index 1 (6 digits left)
        // and index 4 (3 left), giving 1,234,567.5. The test against the start keeps a comma from
        // leading the number: -123 has 3 digits left at its first digit, yet must not become
        // -,123.
        if (i > from && (whole - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    out += digits.substr(whole);
    return out;
}

// Goes through double, which holds whole numbers exactly up to 2^53; beyond that the digits shown
// may be rounded. 1048576 becomes 1,048,576.
std::string grouped(std::uint64_t value) { return fixed(double(value), 0); }

// Pads with zeros to four digits, so 0x0A reads 000A. A 16-bit value never needs more than four,
// and the buffer has room for them and the terminator.
std::string hex4(std::uint16_t word) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", word);
    return text;
}

namespace {

// These words are also the values of "state" in the JSON, so scripts may depend on them. The table
// replaces the ones for a failed block and a stall with longer text that says where it happened.
std::string_view stateWord(CardState state) {
    switch (state) {
        case CardState::notChecked: return "not checked";
        case CardState::readerMissing: return "no such reader";
        case CardState::noCard: return "no card";
        case CardState::connectFailed: return "not connected";
        case CardState::selectFailed: return "SELECT refused";
        case CardState::blockFailed: return "block failed";
        case CardState::stalled: return "stalled";
        case CardState::ok: return "ok";
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
    // when a new state is given no word.
    return "?";
}

// Where a stalled card stopped, in the table and in JSON's "stalled_at".
std::string_view exchangeWord(Exchange exchange) {
    switch (exchange) {
        case Exchange::connect: return "connect";
        case Exchange::select: return "SELECT";
        case Exchange::block: return "block";
    }
    return "?";
}

std::string_view severityWord(Severity severity) {
    switch (severity) {
        case Severity::problem: return "problem";
        case Severity::warning: return "warning";
        case Severity::note: return "note";
    }
    return "?";
}

// Wraps text in terminal escape codes, or hands it back unchanged when highlighting is off, so
// callers can paint without asking which applies.
class Painter {
public:
    explicit Painter(Highlighting highlighting) : m_on{highlighting == Highlighting::on} {}
    std::string green(std::string_view text) const { return paint("32", text); }
    std::string red(std::string_view text) const { return paint("31", text); }
    std::string yellow(std::string_view text) const { return paint("33", text); }
    std::string bold(std::string_view text) const { return paint("1", text); }

private:
    std::string paint(std::string_view code, std::string_view text) const {
        if (!m_on) return std::string{text};
        // The closing code resets every attribute, not just the one set here. Nesting therefore
        // works only when the inner text reaches the end of the outer one, as in bold around red:
        // anything after the inner text would lose the bold as well.
        return "\033[" + std::string{code} + "m" + std::string{text} + "\033[0m";
    }
    bool m_on;
};

// Free functions, because Table::Paint is a plain function pointer and cannot hold a pointer to a
// Painter member.
std::string inRed(const Painter& painter, std::string_view text) { return painter.red(text); }
std::string inGreen(const Painter& painter, std::string_view text) { return painter.green(text); }
std::string inYellow(const Painter& painter, std::string_view text) { return painter.yellow(text); }

// Characters, not bytes: a reader name such as "Lecteur carte à puce" is
// one column narrower than its length in UTF-8. Only for printable() text,
// which is whole UTF-8.
std::size_t columns(std::string_view text) {
    // UTF-8 continuation bytes have 10 as their top two bits and are skipped. The two bytes of "à"
    // are C3 and A0: C3 masks to C0 and counts, A0 masks to 80 and does not. The mask also removes
    // sign extension, so a signed char gives the same answer.
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Columns padded to their widest cell; a cell's colour is added after the
// padding so that escape codes do not count as width. Every cell is shown
// printable: reader names come from the driver, options from anyone.
class Table {
public:
    using Paint = std::string (*)(const Painter&, std::string_view);
    // A null paint leaves the cell uncoloured.
    struct Cell {
        std::string text;
        Paint paint = nullptr;
    };
    void add(std::vector<Cell> row) {
        // Done on entry, so that widths are measured on the same text that is shown, and columns()
        // gets the whole UTF-8 it relies on.
        for (Cell& cell : row) cell.text = program::printable(cell.text);
        m_rows.push_back(std::move(row));
    }
    // Two passes: the first finds each column's widest cell over all rows, the second pads and
    // joins. Rows may differ in length, since a card without timings has fewer cells than the
    // header.
    std::string render(const Painter& painter) const {
        std::vector<std::size_t> widths;
        for (const auto& row : m_rows)
            for (std::size_t i = 0; i < row.size(); ++i) {
                // Grows to the longest row met so far and never shrinks; new columns start at
                // width 0.
                widths.resize(std::max(widths.size(), row.size()));
                widths[i] = std::max(widths[i], columns(row[i].text));
            }
        std::string out;
        for (const auto& row : m_rows) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                std::string text = row[i].text;
                // The last cell of a row needs no padding, as nothing follows it. The subtraction
                // cannot go below zero because the first pass measured this very cell.
                if (i + 1 < row.size()) text.append(widths[i] - columns(text), ' ');
                line += (i == 0 ? "" : "  ") + (row[i].paint ? row[i].paint(painter, text) : text);
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
        }
        return out;
    }

private:
    std::vector<std::vector<Cell>> m_rows;
};

// Used for the list-only report and again when a named reader does not exist. "in use" is
// considered only for a reader that has a card; an empty one is yellow.
std::string readerTable(const CheckRun& run, const Painter& painter) {
    Table table;
    table.add({{"READER"}, {"CARD"}, {"ATR"}});
    for (const ReaderState& reader : run.readers)
        table.add({{reader.name},
                   {reader.cardPresent ? (reader.inUse ? "in use" : "present") : "empty",
                    reader.cardPresent ? nullptr : inYellow},
                   {reader.atrHex}});
    return table.render(painter);
}

// Gives an empty string when there are no findings, which textReport tests before it adds a
// separating blank line.
std::string findingLines(const std::vector<Finding>& findings, const Painter& painter) {
    std::string out;
    for (const Finding& finding : findings) {
        const std::string word{severityWord(finding.severity)};
        const std::string label = finding.severity == Severity::problem   ? painter.red(word)
                                  : finding.severity == Severity::warning ? painter.yellow(word)
                                                                          : word;
        // Findings quote reader names, paths and words from the command line.
        out += label + ": " + program::printable(finding.what) + "\n";
        if (!finding.fix.empty()) out += "  fix: " + program::printable(finding.fix) + "\n";
    }
    return out;
}

}  // namespace

std::string textReport(const CheckRequest& request, const CheckRun& run, const Verdict& verdict,
                       Highlighting highlighting) {
    const Painter painter{highlighting};
    const PlayerPlan& plan = request.plan;
    std::string out;

    if (request.listOnly()) {
        // If the service failed or there are no readers, a table would be a bare header, so only
        // the findings are printed.
        if (run.serviceCode == 0 && !run.readers.empty()) {
            out += readerTable(run, painter);
            const auto withCard = std::count_if(run.readers.begin(), run.readers.end(),
                                                [](const ReaderState& r) { return r.cardPresent; });
            out += std::to_string(run.readers.size()) + " reader" + (run.readers.size() == 1 ? "" : "s") + ", " +
                   std::to_string(withCard) + " with a card. Name a reader exactly, in quotes when it has spaces.\n";
        }
        const std::string findings = findingLines(verdict.findings, painter);
        // The blank line is a separator, left out when no table came before the findings.
        if (!findings.empty()) out += (out.empty() ? "" : "\n") + findings;
        return out;
    }

    Table table;
    table.add({{"CARD"}, {"READER"}, {"STATE"}, {"MIN"}, {"MEDIAN"}, {"P95"}, {"MAX"}});
    for (std::size_t i = 0; i < plan.cards.size(); ++i) {
        const NamedCard& card = plan.cards[i];
        const CardResult& result = run.cards[i];
        std::string state{stateWord(result.state)};
        // Blocks are numbered from 0, so "block 0 failed" means the first request.
        if (result.state == CardState::blockFailed) state = "block " + std::to_string(result.failedBlock) + " failed";
        if (result.state == CardState::stalled) {
            state = "stalled at " + std::string{exchangeWord(result.stalledIn)};
            // Connecting and selecting are recorded with block 0, which would mislead here, so the
            // number is shown only for a block request.
            if (result.stalledIn == Exchange::block) state += " " + std::to_string(result.failedBlock);
        }
        if (!card.usedByPlayer) state += ", unused";
        // Anything but ok is red, even on a card the player would not use; yellow marks a card
        // that answered well but goes unused.
        const Table::Paint paint = result.state != CardState::ok ? inRed : card.usedByPlayer ? inGreen : inYellow;
        std::vector<Table::Cell> row{{card.option}, {card.reader}, {state, paint}};
        // Without round trips the row ends after the state, and the timing columns stay blank.
        if (const auto& trips = verdict.cardTrips[i]) {
            for (double ms : {trips->minMs, trips->medianMs, trips->p95Ms, trips->maxMs}) row.push_back({fixed(ms, 1)});
        }
        table.add(std::move(row));
    }
    out += table.render(painter);
    out += "Round trips in milliseconds, " + std::to_string(request.blocks) + " block request" +
           (request.blocks == 1 ? "" : "s") + " a card, all cards at once.\n\n";

    // Three cases to tell apart: cards in use, with or without a frame rate; no graphics card
    // named at all, which is no error and stays uncoloured; and graphics cards named of which the
    // player would use none.
    if (plan.graphicsCardsUsed > 0) {
        out += "Picture: " + std::to_string(plan.graphicsCardsUsed) + " graphics card" +
               (plan.graphicsCardsUsed == 1 ? "" : "s") + ", ";
        if (verdict.frameRate) {
            const std::string fps = fixed(*verdict.frameRate, 1) + " fps";
            out += (*verdict.frameRate >= showFramesPerSecond ? painter.green(fps) : painter.red(fps)) + " predicted\n";
        } else {
            out += painter.red("no frame rate: not every graphics card answered") + "\n";
        }
    } else if (std::none_of(plan.cards.begin(), plan.cards.end(), [](const NamedCard& c) { return c.graphics; })) {
        out += "Picture: no graphics card named, no picture\n";
    } else {
        out += "Picture: " + painter.red("the player would use no graphics card") + "\n";
    }
    // Tells a missing sound figure caused by a silent card from one that was never to be expected.
    const bool musicNamed = plan.namesMusicCard();
    if (verdict.sound) {
        const std::string delivered = fixed(verdict.sound->bytesPerSecond, 0) + " bytes a second";
        out += "Sound:   the music card delivers " +
               (verdict.sound->keepsUp ? painter.green(delivered) : painter.red(delivered)) +
               ", playback takes 11,025" + (verdict.sound->keepsUp ? ": it keeps up\n" : ": it falls behind\n");
    } else {
        out += musicNamed ? "Sound:   " + painter.red("no figure: the music card did not answer") + "\n"
                          : std::string{"Sound:   no music card named, no sound\n"};
    }
    // The text is the device's name when it opens and the reason when it does not. With no result,
    // the line appears only if a music card is named and the sound check was turned off.
    if (run.soundDevice) {
        out += "Device:  " + (run.soundDevice->opens ? painter.green(program::printable(run.soundDevice->text))
                                                     : painter.red("none: " + program::printable(run.soundDevice->text))) +
               "\n";
    } else if (musicNamed && !request.sound) {
        out += "Device:  not checked (--no-sound)\n";
    }
    if (!plan.samples.empty() || plan.uploadsSamples) {
        // Uploading needs all five: the count is out of five, not of those given.
        const std::size_t fine = plan.samples.size() - verdict.sampleProblems.size();
        // With uploading on, three files given and one of them bad, the line reads "2 of 5 files
        // fine, 2 not given". Without uploading, the count is out of the files given, so nothing
        // is reported as not given.
        const std::size_t wanted = plan.uploadsSamples ? sampleCount : plan.samples.size();
        out += "Samples: " + std::to_string(fine) + " of " + std::to_string(wanted) + " files fine" +
               (plan.samples.size() < wanted ? ", " + std::to_string(wanted - plan.samples.size()) + " not given" : "") +
               (plan.uploadsSamples ? "" : " (not uploaded: no --card-msx-init with --card-msx)") + "\n";
    }

    const bool readerMissing = std::any_of(run.cards.begin(), run.cards.end(),
                                           [](const CardResult& r) { return r.state == CardState::readerMissing; });
    // Shows the names that could have been given; skipped when there are no readers to offer.
    if (readerMissing && !run.readers.empty()) out += "\nThe readers there are:\n" + readerTable(run, painter);

    const std::string findings = findingLines(verdict.findings, painter);
    if (!findings.empty()) out += "\n" + findings;
    out += "\n" + (verdict.playsFully ? painter.green("The show would play fully.")
                                      : painter.bold(painter.red("The show would not play fully: fix the problems above."))) +
           "\n";
    return out;
}

// Names and paths go in unpadded and without printable(), so scripts can compare them with what
// they passed. Some keys are present but null when there is nothing to tell, such as "sound" and
// "log_path"; others, such as "status_word" or "pcsc" in a card, appear only when they apply.
std::string jsonReport(const CheckRequest& request, const CheckRun& run, const Verdict& verdict) {
    using nlohmann::json;
    const PlayerPlan& plan = request.plan;
    json out;
    out["blocks"] = request.blocks;
    out["answer_time_limit_s"] = answerTimeLimit.count();
    // The doubled braces make an object: nlohmann reads a list of pairs that start with a string
    // as keys and values.
    json service{{"reachable", run.serviceCode == 0}};
    if (run.serviceCode != 0) {
        const PcscWords words = pcscWords(run.serviceCode);
        service["code"] = pcscHex(run.serviceCode);
        service["name"] = words.name;
    }
    out["service"] = service;

    // Set explicitly, because a json value nothing was appended to would be written as null
    // instead of an empty list.
    out["readers"] = json::array();
    for (const ReaderState& reader : run.readers)
        out["readers"].push_back(
            {{"name", reader.name}, {"card_present", reader.cardPresent}, {"in_use", reader.inUse}, {"atr", reader.atrHex}});

    out["cards"] = json::array();
    for (std::size_t i = 0; i < plan.cards.size(); ++i) {
        const NamedCard& card = plan.cards[i];
        const CardResult& result = run.cards[i];
        json entry{{"option", card.option},
                   {"reader", card.reader},
                   {"applet", card.graphics ? "graphics" : "music"},
                   {"used_by_player", card.usedByPlayer},
                   {"state", std::string{stateWord(result.state)}},
                   {"atr", result.atrHex}};
        if (result.pcscCode != 0)
            entry["pcsc"] = {{"code", pcscHex(result.pcscCode)}, {"name", pcscWords(result.pcscCode).name}};
        if (result.statusWord) entry["status_word"] = hex4(*result.statusWord);
        if (result.state == CardState::selectFailed) entry["holds_other_applet"] = result.holdsOtherApplet;
        if (result.state == CardState::blockFailed) {
            entry["failed_block"] = result.failedBlock;
            entry["answer_length"] = result.answerLength;
        }
        if (result.state == CardState::stalled) {
            entry["stalled_at"] = exchangeWord(result.stalledIn);
            // Unlike a failed block, a stall has no "answer_length", since no answer came.
            if (result.stalledIn == Exchange::block) entry["failed_block"] = result.failedBlock;
        }
        // Counts the good answers before any failure too. As blocks start at 0 and run in order, a
        // card with "failed_block" 12 has 12 here.
        entry["blocks_answered"] = result.roundTripsMs.size();
        if (const auto& trips = verdict.cardTrips[i])
            entry["round_trip_ms"] = {
                {"min", trips->minMs}, {"median", trips->medianMs}, {"p95", trips->p95Ms}, {"max", trips->maxMs}};
        out["cards"].push_back(entry);
    }

    out["picture"] = {{"graphics_cards_used", plan.graphicsCardsUsed},
                      {"fps", verdict.frameRate ? json(*verdict.frameRate) : json(nullptr)}};
    // "seconds_until_dry" has a value only when the card falls behind; one that keeps up never
    // runs dry and gets null.
    if (verdict.sound) {
        out["sound"] = {{"bytes_per_second", verdict.sound->bytesPerSecond},
                        {"playback_bytes_per_second", songSampleRate},
                        {"keeps_up", verdict.sound->keepsUp},
                        {"seconds_until_dry",
                         verdict.sound->keepsUp ? json(nullptr) : json(verdict.sound->secondsUntilDry)}};
    } else {
        out["sound"] = nullptr;
    }
    out["sound_device"] = nullptr;
    // The key itself depends on the outcome: "name" if the device opens, "problem" if not.
    if (run.soundDevice)
        out["sound_device"] = {{"opens", run.soundDevice->opens},
                               {run.soundDevice->opens ? "name" : "problem", run.soundDevice->text}};
    out["samples"] = json::array();
    for (const SampleFile& sample : plan.samples) {
        json entry{{"number", sample.number}, {"path", sample.path}, {"uploaded_by_player", plan.uploadsSamples}};
        entry["problem"] = nullptr;
        // Problems are matched to files by sample number, not by position, because the list holds
        // only the bad ones. A file without a match keeps its null.
        for (const auto& [bad, problem] : verdict.sampleProblems)
            if (bad.number == sample.number) entry["problem"] = problem;
        out["samples"].push_back(entry);
    }
    out["log_path"] = nullptr;
    // "log_path" stays null when no log was asked for; otherwise a null "error" inside it means
    // the path is usable. The error is read only when the verdict holds no value.
    if (plan.logPath)
        out["log_path"] = {{"path", *plan.logPath},
                           {"error", verdict.logPath ? json(nullptr) : json(name(verdict.logPath.error()))}};
    // An empty "fix" is kept here as an empty string, where the text report drops the line.
    out["findings"] = json::array();
    for (const Finding& finding : verdict.findings)
        out["findings"].push_back(
            {{"severity", std::string{severityWord(finding.severity)}}, {"what", finding.what}, {"fix", finding.fix}});
    out["plays_fully"] = verdict.playsFully;
    // Reader names and paths are bytes, not always UTF-8: a byte that is not
    // becomes U+FFFD rather than the exception nlohmann throws by default.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vemra::check

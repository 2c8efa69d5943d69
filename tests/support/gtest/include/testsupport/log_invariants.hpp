#pragma once
// What every log of the player must be, whatever went wrong around it: whole
// records, nothing written twice, counters that only move forward.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testsupport/player_process.hpp"

namespace vemra::test {

// What every log must be, whatever went wrong around the player.

// A write that fails part-way (a full disk, a file-size limit) leaves the
// start of a record behind, and the player ends it with a line feed before
// its next record. A test knows where: the size the file had when it could
// grow no further. A fragment can look like a whole record (cut just after a
// key's "=" or inside a number), so only the lines a test names may be one.
struct TornLines {
    std::vector<std::uintmax_t> lineFeedsAt;  // lines that may be fragments
    bool atTheEnd = false;                    // the file may end in one
    bool at(const LogLine& line) const {
        return std::find(lineFeedsAt.begin(), lineFeedsAt.end(), line.lineFeedAt) != lineFeedsAt.end();
    }
};
inline const TornLines noTornLines{};

// Every line is a well-formed record, and nothing was written twice: no line
// repeats (but for those whose text may rightly come again), and every counter the records carry moves strictly forward (the
// half-frames taken and each card's half-frames served, the music blocks
// asked for and stored, the audio reads). Only where `torn` allows may a line
// be the start of a record cut short, standing on a line of its own (the
// next record is whole), or be the unfinished end of the file.
inline void expectSoundLog(const Outcome& run, const TornLines& torn) {
    std::set<std::string> seen;
    LogEntries records;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        const LogLine& line = run.lines[i];
        // The reader search writes the same lines for every card it looks
        // for, and a fast start-up searches several within one millisecond.
        // A window frame's position record repeats its text whenever the
        // picture has not moved on (no graphics card, or a stalled one) and
        // two frames fall within one millisecond, after a late wake-up.
        const bool searchRecord = line.text.find("(main.cardSelect)\"") != std::string::npos;
        const bool framePosition = line.text.find(std::string{displayPosition} + "\"") != std::string::npos;
        if (!searchRecord && !framePosition) {
            EXPECT_TRUE(seen.insert(line.text).second) << "written twice: " << line.text;
        }
        if (!torn.at(line)) {
            EXPECT_TRUE(line.wellFormed) << "malformed line " << i << ": " << line.text;
            if (line.wellFormed) records.push_back(*parseRecord(line.text));
            continue;
        }
        EXPECT_TRUE(line.text.starts_with("@ts=")) << "not the start of a record: " << line.text;
        if (i + 1 < run.lines.size()) {
            EXPECT_TRUE(run.lines[i + 1].wellFormed) << "no whole record after the torn line " << line.text;
        }
    }
    if (!run.unfinished.empty()) {
        EXPECT_TRUE(torn.atTheEnd) << "unfinished last line: " << run.unfinished;
        EXPECT_TRUE(run.unfinished.starts_with("@ts=")) << run.unfinished;
    }

    // Each counter's last value, by the stream it counts.
    std::map<std::string, long long> last;
    const auto forward = [&](const std::string& stream, long long value, const LogEntry& record) {
        const auto [at, inserted] = last.try_emplace(stream, value);
        if (!inserted) {
            EXPECT_GT(value, at->second) << stream << " went back or repeated at " << record["@ts"];
            at->second = value;
        }
    };
    for (const LogEntry& record : records) {
        if (record.from(halfFrameTaken)) {
            forward("taken", parseTaken(record).halfFrame, record);
        } else if (record.from(gfxServed)) {
            unsigned frame = 0, half = 0;
            EXPECT_EQ(std::sscanf(record["frame"].c_str(), "%u:%u", &frame, &half), 2);
            forward("served by card " + record["id"], 2 * frame + half, record);
        } else if (record.from(gfxInvalid) || record.from(msxInvalid)) {
            // A card that comes back (VEMRA_RECONNECT=1) is asked again for
            // the block it answered wrongly.
            const auto at = last.find(record.from(gfxInvalid) ? "served by card " + record["id"] : "music block");
            if (at != last.end()) --at->second;
        } else if (record.from(msxBlockRequest)) {
            forward("music block", std::stoll(record["message"]), record);
        } else if (record.from(msxWriter)) {
            forward("song writer", std::stoll(record["writer__index"]), record);
        } else if (record.from(audioReader)) {
            forward("song reader", std::stoll(record["reader__index"]), record);
        }
    }
}

}  // namespace vemra::test

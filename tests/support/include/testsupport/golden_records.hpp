#pragma once
// The log format's golden lines: one line per record kind, written out by
// hand from the format, independent of the record catalogue. The catalogue's
// own test holds the catalogue to them; every other test takes a record's
// "@src" or line from here, so each value is written once.
//
//   EXPECT_EQ(lines[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxBlockRequest)} + "\" id=0 ...");

#include <span>
#include <string_view>

#include "records/records.hpp"

namespace vemra::test {

struct GoldenLine {
    const RecordId* record;
    std::string_view line;  // as written, without the "@ts=... " that begins it
};

std::span<const GoldenLine> goldenLines();

// The golden line of `record`; empty for a record it does not hold.
std::string_view goldenLine(const RecordId& record);

// The "@src" value in the golden line of `record`.
std::string_view goldenSrc(const RecordId& record);

}  // namespace vemra::test

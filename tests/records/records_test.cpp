// The record catalogue against the log format's golden lines: one line per
// record kind, written out by hand in the test support, independent of the
// catalogue. A slip in a level, an "@src" value, a key or a fixed message
// shows as a mismatch.

#include "records/records.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/golden_records.hpp"

namespace vemra {
namespace {

using test::GoldenLine;
using test::goldenLines;

// The fields of a golden line, values unquoted and unescaped.
std::vector<std::pair<std::string, std::string>> fieldsOf(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t equals = line.find('=', at);
        std::string key{line.substr(at, equals - at)};
        std::string value;
        at = equals + 1;
        if (line[at] == '"') {
            for (++at; line[at] != '"'; ++at) {
                if (line[at] == '\\') ++at;
                value += line[at];
            }
            at += 2;  // the quote and the space
        } else {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            value = line.substr(at, end - at);
            at = end + 1;
        }
        fields.emplace_back(std::move(key), std::move(value));
    }
    return fields;
}

std::string_view levelText(Level level) {
    switch (level) {
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        default: return "?";
    }
}

TEST(RecordCatalogue, EveryRecordMatchesItsGoldenLine) {
    for (const GoldenLine& golden : goldenLines()) {
        SCOPED_TRACE(golden.line);
        const RecordId& record = *golden.record;
        const auto fields = fieldsOf(golden.line);
        ASSERT_GE(fields.size(), 2u);
        EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"@l", std::string{levelText(record.level)}}));
        EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"@src", std::string{record.src}}));

        std::string keys;
        const std::string* text = nullptr;  // the value of the fixed text's field
        for (std::size_t i = 2; i < fields.size(); ++i) {
            keys += (i > 2 ? " " : "") + fields[i].first;
            if (fields[i].first == record.messageKey) text = &fields[i].second;
        }
        EXPECT_EQ(keys, record.keys);

        if (record.message.empty()) continue;
        ASSERT_NE(text, nullptr) << record.messageKey;
        const std::size_t placeholder = record.message.find("{}");
        if (placeholder == std::string_view::npos) {
            EXPECT_EQ(*text, record.message);
        } else {
            // A figure or the program's name stands in the placeholder's place.
            const std::string_view before = record.message.substr(0, placeholder);
            const std::string_view after = record.message.substr(placeholder + 2);
            ASSERT_TRUE(text->size() > before.size() + after.size() && text->starts_with(before) &&
                        text->ends_with(after))
                << *text;
            const std::string filled = text->substr(before.size(), text->size() - before.size() - after.size());
            EXPECT_EQ(filled.find(' '), std::string::npos) << filled;
        }
    }
}

TEST(RecordCatalogue, EveryRecordHasOneGoldenLineAndADistinctSource) {
    std::set<const RecordId*> golden;
    for (const GoldenLine& g : goldenLines()) EXPECT_TRUE(golden.insert(g.record).second) << g.line;
    std::set<const RecordId*> catalogue{records::all.begin(), records::all.end()};
    EXPECT_EQ(golden, catalogue);
    std::set<std::string_view> sources;
    for (const RecordId* record : records::all) EXPECT_TRUE(sources.insert(record->src).second) << record->src;
}

}  // namespace
}  // namespace vemra

// Records begun from a catalogue entry: the fixed text each one adds itself,
// and the stop of a debug or sanitizer build over keys that are not the entry's.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "log_fixture.hpp"

namespace vemra {
namespace {

using test::LogTest;

// Entries shaped as the catalogue's are: a text among other keys, a pattern,
// a text under a key of its own.
constexpr RecordId cardLost{Level::warn, "test:1 (lost)", "id message reader", "Card lost. Trying again..."};
constexpr RecordId sampleMissing{Level::error, "test:2", "message", "Sample {} of {} missing."};
constexpr RecordId usage{Level::info, "test:3", "usage", "{} --log-path path", "usage"};

// The line without its time stamp.
std::string withoutTimeStamp(const std::string& line) { return line.substr(line.find(" @l=") + 1); }

using CatalogueRecordTest = LogTest;

TEST_F(CatalogueRecordTest, AddsItsFixedTextUnderItsKey) {
    setUpFile();
    beginRecord(cardLost).addInt("id", 2u).addMessage().addString("reader", "A 00").emit();
    beginRecord(sampleMissing).addMessage(3u, 5u).emit();
    beginRecord(usage).addMessage("./vemra").emit();
    beginRecord(Level::info).addMessage().addInt("n", 1u).emit();  // no entry, no text
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(withoutTimeStamp(lines[0]),
              R"l(@l=WARN @src="test:1 (lost)" id=2 message="Card lost. Trying again..." reader="A 00")l");
    EXPECT_EQ(withoutTimeStamp(lines[1]), R"l(@l=ERROR @src=test:2 message="Sample 3 of 5 missing.")l");
    EXPECT_EQ(withoutTimeStamp(lines[2]), R"l(@l=INFO @src=test:3 usage="./vemra --log-path path")l");
    EXPECT_EQ(withoutTimeStamp(lines[3]), "@l=INFO n=1");
}

// What was asked for counts, not what fitted: a field left out for want of
// room does not stop the process, and the next record on the same pooled
// state is checked from its first key.
TEST_F(CatalogueRecordTest, AFieldLeftOutForWantOfRoomIsNoSlip) {
    LogConfig small;
    small.poolSize = 1;
    small.bufferSize = 80;
    small.overflowSize = 0;
    small.overflowCount = 0;
    small.overflowStrategy = OverflowStrategy::drop;
    setUpFile(small);
    beginRecord(cardLost).addInt("id", 1u).addMessage().addString("reader", std::string(100, 'r')).emit();
    beginRecord(cardLost).addInt("id", 2u).addMessage().addString("reader", "B").emit();
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(withoutTimeStamp(lines[0]), R"l(@l=WARN @src="test:1 (lost)" id=1 message="Card lost. Trying again...")l");
    EXPECT_EQ(withoutTimeStamp(lines[1]),
              R"l(@l=WARN @src="test:1 (lost)" id=2 message="Card lost. Trying again..." reader=B)l");
}

TEST_F(CatalogueRecordTest, KeysThatAreNotTheEntrysStopTheProcess) {
    if (!recordKeysChecked) GTEST_SKIP() << "release builds do not check";
    setUpFile();
    struct Case {
        const char* what;
        std::function<void()> write;
        const char* says;
    };
    const Case cases[] = {
        {"order", [] { beginRecord(cardLost).addMessage().addInt("id", 1u).addString("reader", "A").emit(); },
         R"l(record "test:1 \(lost\)": key "message" asked where the catalogue has "id")l"},
        {"another key", [] { beginRecord(cardLost).addInt("id", 1u).addMessage().addString("Reader", "A").emit(); },
         R"l(key "Reader" asked where the catalogue has "reader")l"},
        {"one missing", [] { beginRecord(cardLost).addInt("id", 1u).addMessage().emit(); },
         R"l(record "test:1 \(lost\)": emitted without its key "reader")l"},
        {"dropped unfinished", [] { LogRecord dropped = beginRecord(cardLost); },
         R"l(emitted without its key "id")l"},
        {"one too many", [] { beginRecord(usage).addMessage("v").addInt("n", 1u).emit(); },
         R"l(record "test:3": key "n" asked after its last key)l"},
        {"pattern unfilled", [] { beginRecord(sampleMissing).addMessage().emit(); },
         R"l(the fixed text under "message" given another number of arguments than it has placeholders)l"},
        {"pattern half filled", [] { beginRecord(sampleMissing).addMessage(1u).emit(); },
         R"l(record "test:2": the fixed text under "message")l"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.write(), c.says) << c.what;
}

}  // namespace
}  // namespace vemra

// The pool: taking and giving back records, on-demand records and overflow
// buffers, set-up failures that leave nothing behind, and inert records.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_fixture.hpp"
#include "testsupport/captured_fd.hpp"
#include "testsupport/failing_allocator.hpp"

namespace vemra {
namespace {

using test::CapturedFd;
using test::FailingAllocator;
using test::LogTest;

// Allocations a default set-up on a file keeps: the record table, the
// overflow stack, 8 overflow buffers, the pool object, 32 records, and the
// writer with its queue.
constexpr long defaultSetUpAllocations = 1 + 1 + 8 + 1 + 32 + 1;
// And the ones it makes: the writer thread's start-up data besides, which
// the thread gives back as it starts.
constexpr long defaultSetUpAllocationsMade = defaultSetUpAllocations + 1;

// The allocator outlives the pool: the fixture tears the pool down first.
class PoolTest : public LogTest {
protected:
    FailingAllocator allocator;
};

TEST_F(PoolTest, ThirtyThirdRecordIsMadeOnDemandAndDestroyedOnReturn) {
    setUpFile(defaultLogConfig, allocator);
    ASSERT_EQ(allocator.live(), defaultSetUpAllocations);

    std::vector<LogRecord> records;
    for (unsigned i = 0; i < 33; ++i) records.push_back(std::move(beginRecord(Level::info).addInt("n", i)));
    for (const LogRecord& record : records) EXPECT_FALSE(record.inert());
    EXPECT_EQ(allocator.live(), defaultSetUpAllocations + 1);

    for (LogRecord& record : records) record.emit();
    // The pool keeps 32 at rest: the one given back last found every slot full.
    EXPECT_EQ(allocator.live(), defaultSetUpAllocations);
    EXPECT_EQ(lines().size(), 33u);

    // A further round is served from the table alone.
    records.clear();
    for (unsigned i = 0; i < 32; ++i) records.push_back(beginRecord(Level::info));
    EXPECT_EQ(allocator.live(), defaultSetUpAllocations);
}

TEST_F(PoolTest, InertStrategyGivesInertRecordsWhenEmpty) {
    LogConfig config = defaultLogConfig;
    config.poolStrategy = PoolStrategy::inert;
    CapturedFd standardError{2};
    setUpFile(config, allocator);

    std::vector<LogRecord> records;
    for (unsigned i = 0; i < 33; ++i) records.push_back(std::move(beginRecord(Level::info).addInt("n", i)));
    EXPECT_FALSE(records[31].inert());
    EXPECT_TRUE(records[32].inert());
    EXPECT_EQ(allocator.live(), defaultSetUpAllocations);
    records.clear();  // the destructors emit
    EXPECT_EQ(lines().size(), 32u);
    EXPECT_EQ(standardError.text(), "");  // silently
}

TEST_F(PoolTest, FailedOnDemandRecordIsReportedAndInert) {
    allocator = FailingAllocator{defaultSetUpAllocationsMade};  // set-up succeeds, nothing after it
    CapturedFd standardError{2};
    setUpFile(defaultLogConfig, allocator);

    std::vector<LogRecord> records;
    for (int i = 0; i < 32; ++i) records.push_back(beginRecord(Level::info));
    LogRecord surplus = beginRecord(Level::error);
    EXPECT_TRUE(surplus.inert());
    surplus.addInt("n", 1u).emit();
    EXPECT_EQ(standardError.text(),
              "error: vlog: logged pool is empty and we failed to dynamically allowcate a new loggger. "
              "Log will be dropped. Error was: error.OutOfMemory\n");
    records.clear();
    EXPECT_EQ(written(), "");  // the 32 records carried no field; the surplus was inert
}

// Eight records hold the eight overflow buffers; a ninth needs one more.
TEST_F(PoolTest, OverflowBufferStrategies) {
    struct Case { OverflowStrategy strategy; bool ninthWritten; };
    for (const Case c : {Case{OverflowStrategy::create, true}, Case{OverflowStrategy::drop, false}}) {
        allocator = FailingAllocator{};
        LogConfig config = defaultLogConfig;
        config.overflowStrategy = c.strategy;
        setUpFile(config, allocator);
        const std::string big(5000, 'x');
        std::vector<LogRecord> records;
        for (unsigned i = 0; i < 9; ++i) records.push_back(std::move(beginRecord(Level::info).addInt("n", i).addString("big", big)));
        EXPECT_EQ(allocator.live(), defaultSetUpAllocations + (c.ninthWritten ? 1 : 0));
        records.clear();
        // The buffer made on demand is freed on its return: the stack keeps eight.
        EXPECT_EQ(allocator.live(), defaultSetUpAllocations);
        logTeardown();
        EXPECT_EQ(allocator.live(), 0);
        const auto lines = this->lines();
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(lines[8].find(big) != std::string::npos, c.ninthWritten);
        EXPECT_NE(lines[8].find(" n=8"), std::string::npos);  // the field before it stays
        ASSERT_EQ(::truncate(m_logPath.c_str(), 0), 0);
    }
}

TEST_F(PoolTest, NoOverflowBuffersWhenSizeOrCountIsZero) {
    struct Case { std::uint64_t size; std::uint16_t count; };
    for (const Case c : {Case{0, 8}, Case{16384, 0}}) {
        allocator = FailingAllocator{};
        LogConfig config = defaultLogConfig;
        config.overflowSize = c.size;
        config.overflowCount = c.count;
        setUpFile(config, allocator);
        EXPECT_EQ(allocator.live(), 1 + 1 + 32 + 1);  // table, pool, records, writer: no stack, no buffers
        beginRecord(Level::info).addInt("n", 1u).addString("big", std::string(5000, 'x')).emit();
        EXPECT_EQ(allocator.live(), 1 + 1 + 32 + 1);  // strategy drop: nothing made on demand
        logTeardown();
        EXPECT_EQ(lines().back().substr(lines().back().size() - 4), " n=1");
    }
}

// Every allocation of set-up in turn fails: set-up reports OutOfMemory, gives
// back everything it took (the log file included), and leaves no pool in place.
TEST_F(PoolTest, OutOfMemoryAtEveryAllocationLeavesNothingBehind) {
    const int descriptorsBefore = test::openDescriptorCount();
    for (long failAt = 0; failAt < defaultSetUpAllocationsMade; ++failAt) {
        FailingAllocator failing{failAt};
        const Status status = logSetup(failing, fileConfig());
        ASSERT_FALSE(status.ok()) << failAt;
        EXPECT_EQ(status.error(), Error::OutOfMemory) << failAt;
        EXPECT_EQ(failing.live(), 0) << failAt;
        EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore) << failAt;
        EXPECT_TRUE(beginRecord(Level::error).inert()) << failAt;
    }
    allocator = FailingAllocator{defaultSetUpAllocationsMade};
    EXPECT_TRUE(logSetup(allocator, fileConfig()).ok());
}

TEST_F(PoolTest, PoolSizeWhoseTableOverflowsIsOutOfMemory) {
    LogConfig config = defaultLogConfig;
    config.poolSize = UINT64_MAX / 2;
    const Status status = logSetup(allocator, config);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), Error::OutOfMemory);
    EXPECT_EQ(allocator.live(), 0);
}

TEST_F(PoolTest, RecordsWithoutPoolAreInert) {
    CapturedFd standardOutput{1};
    EXPECT_TRUE(beginRecord(Level::error).addString("before", "setup").inert());
    ASSERT_TRUE(logSetup(heapAllocator(), defaultLogConfig).ok());
    LogRecord kept = beginRecord(Level::info);
    kept.addString("during", "setup");
    kept.emit();
    kept.addString("after", "emit").emit();  // an emitted handle is inert
    logTeardown();
    LogRecord late = beginRecord(Level::error);
    EXPECT_TRUE(late.inert());
    late.addString("after", "teardown").emit();
    logTeardown();  // a second teardown has nothing to do
    const auto lines = test::splitLines(standardOutput.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("during=setup"), std::string::npos);
}

TEST_F(PoolTest, HandleEmitsOnDestructionAndOnMoveAssignment) {
    setUpFile();
    {
        LogRecord record = beginRecord(Level::info);
        record.addInt("n", 1u);
        LogRecord other = beginRecord(Level::info);
        other.addInt("n", 2u);
        record = std::move(other);  // record 1 is emitted, record 2 moves over
        EXPECT_TRUE(other.inert());
    }
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " n=1");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 4), " n=2");
}

TEST_F(PoolTest, SetUpAgainReplacesThePoolAndItsOutput) {
    setUpFile(defaultLogConfig, allocator);
    beginRecord(Level::info).addString("to", "first").emit();
    const std::string secondPath = m_dir.file("second.log");
    ASSERT_TRUE(logSetup(allocator, fileLogConfig(secondPath)).ok());
    EXPECT_EQ(allocator.live(), defaultSetUpAllocations);  // the first pool was given back whole
    beginRecord(Level::info).addString("to", "second").emit();
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_NE(test::readFile(secondPath).find("to=second"), std::string::npos);
}

}  // namespace
}  // namespace vemra

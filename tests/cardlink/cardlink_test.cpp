// The card link against a scripted PC/SC service: every failure of the
// search, the connection, the release and the exchange, the exact calls made,
// the records logged and the lines written to standard error.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "cardlink/cardlink.hpp"
#include "log/log.hpp"
#include "testsupport/captured_fd.hpp"
#include "testsupport/failing_allocator.hpp"
#include "testsupport/files.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using test::CapturedFd;
using test::FailingAllocator;
using test::FakePcsc;
using Calls = std::vector<std::string>;
using namespace std::string_literals;

// The records of a search, as logged after the level.
std::string record(std::string_view level, std::string_view src, std::string_view field) {
    return std::string{level} + " @src=\"src/main:" + std::string{src} + " (main.cardSelect)\" " +
           std::string{field};
}
const std::string searchRecord = record("INFO", "411:47", "reader__name__search=");
const std::string nextRecord = record("INFO", "423:51", "reader__next=");
const std::string selectRecord = record("INFO", "425:55", "reader__select=");
const std::string connectingRecord = record("INFO", "438:47", R"(Message="Connecting to card...")");
const std::string connectFailedRecord = record(
    "INFO", "440:51",
    R"(Message="Connecting to card failed. Make sure that \"pcscd\" (PCSC daemon) is running, )"
    R"(and ensure the card is being detected by the reader, e.g., with \"pcsc_scan -c\".")");
const std::string notFoundRecord = record("ERROR", "434:50", R"(Message="Could not find the desired reader.")");

// Each test gets a scripted service, a log file of its own and standard
// error captured; records come back without their time stamp.
class CardLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakePcsc::current = &pcsc;
        directory.emplace("vemra-cardlink");
        ASSERT_FALSE(directory->path().empty());
        logPath = directory->file("log");
        ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig(logPath)));
        standardError.emplace(STDERR_FILENO);
    }
    void TearDown() override {
        standardError.reset();
        logTeardown();
        directory.reset();
        FakePcsc::current = nullptr;
    }

    // A clean slate for the next case of a table.
    void fresh() {
        standardError.reset();
        logTeardown();
        ::unlink(logPath.c_str());
        ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig(logPath)));
        standardError.emplace(STDERR_FILENO);
        pcsc = FakePcsc{};
    }

    std::vector<std::string> records() const {
        std::vector<std::string> lines;
        std::ifstream in{logPath};
        for (std::string line; std::getline(in, line);) {
            const std::size_t level = line.find(" @l=");
            lines.push_back(level == std::string::npos ? line : line.substr(level + 4));
        }
        return lines;
    }
    std::string errors() const { return standardError->text(); }

    Result<OwnedCardLink> select(std::string_view wanted) {
        return cardSelect(allocator, wanted, FakePcsc::api());
    }

    FakePcsc pcsc;
    FailingAllocator allocator;
    std::optional<test::TempDir> directory;
    std::string logPath;
    std::optional<CapturedFd> standardError;
};

// The list the reader tests search, in the order PC/SC reports it.
const std::string threeReaders = "Reader A 00\0Virtual PCD 00\0Virtual PCD 01\0\0"s;

TEST_F(CardLinkTest, SelectConnectsTheNamedReaderWithTheDocumentedArguments) {
    pcsc.readers = threeReaders;
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected);
    CardLink* link = selected.value().take();
    ASSERT_NE(link, nullptr);

    EXPECT_EQ(pcsc.calls, (Calls{"establish", "list", "connect"}));
    EXPECT_EQ(pcsc.scope, 0u);
    EXPECT_TRUE(pcsc.reservedNull);
    EXPECT_TRUE(pcsc.groupsNull);
    EXPECT_EQ(pcsc.listLengthOnEntry, 1024u);
    EXPECT_EQ(pcsc.listBuffer, link->readerList.data());
    EXPECT_EQ(pcsc.connectContext, pcsc.context);
    EXPECT_EQ(pcsc.connectReader, "Virtual PCD 00");
    // Passed in place, terminated by the list's own NUL.
    EXPECT_EQ(pcsc.connectReaderPointer, link->readerList.data() + 12);
    EXPECT_EQ(pcsc.shareMode, 2u);
    EXPECT_EQ(pcsc.preferredProtocols, 1u);
    EXPECT_EQ(pcsc.cardPreset, 0);
    EXPECT_EQ(pcsc.protocolPreset, 1u);

    EXPECT_EQ(link->context, pcsc.context);
    EXPECT_EQ(link->readerName, "Virtual PCD 00");
    EXPECT_EQ(link->readerName.data(), link->readerList.data() + 12);
    EXPECT_EQ(link->card, pcsc.connectHandle);
    EXPECT_TRUE(link->connected);
    EXPECT_EQ(link->protocol, pcsc.connectProtocol);
    EXPECT_EQ(link->searchPosition, 0u);
    EXPECT_EQ(link->readerListLength, 0u);

    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord + R"("Virtual PCD 00")",
                                                   nextRecord + R"("Reader A 00")",
                                                   nextRecord + R"("Virtual PCD 00")",
                                                   selectRecord + R"("Virtual PCD 00")", connectingRecord}));
    EXPECT_EQ(errors(), "");

    EXPECT_TRUE(cardRelease(link));
    EXPECT_EQ(pcsc.calls, (Calls{"establish", "list", "connect", "cancel", "release"}));
    EXPECT_EQ(pcsc.cancelledContexts, (std::vector<PcscContext>{pcsc.context}));
    EXPECT_EQ(pcsc.releasedContexts, (std::vector<PcscContext>{pcsc.context}));
    EXPECT_EQ(allocator.live(), 0);
}

TEST_F(CardLinkTest, NamesMatchOnlyWhenEqualAndTheFirstEqualOneWins) {
    struct Case {
        std::string_view wanted;
        std::string list;
        long offset;  // of the selected name in the list; -1: not found
    };
    const Case cases[] = {
        {"Twin", "Other\0Twin\0Twin\0\0"s, 6},
        {"Virtual PCD 01", threeReaders, 27},
        {"Virtual PCD", threeReaders, -1},       // a prefix
        {"virtual pcd 00", threeReaders, -1},    // another case
        {"Virtual PCD 00 ", threeReaders, -1},   // no trimming
        {"", threeReaders, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        fresh();
        pcsc.readers = c.list;
        Result<OwnedCardLink> selected = select(c.wanted);
        ASSERT_TRUE(selected);
        if (c.offset < 0) {
            EXPECT_FALSE(selected.value());
            EXPECT_EQ(pcsc.calls, (Calls{"establish", "list", "cancel", "release"}));
            EXPECT_EQ(records().back(), notFoundRecord);
        } else {
            ASSERT_TRUE(selected.value());
            EXPECT_EQ(selected.value().get()->readerName, c.wanted);
            EXPECT_EQ(selected.value().get()->readerName.data(),
                      selected.value().get()->readerList.data() + c.offset);
            EXPECT_TRUE(cardRelease(selected.value().take()));
        }
        EXPECT_EQ(allocator.live(), 0);
        EXPECT_EQ(errors(), "");
    }
}

TEST_F(CardLinkTest, AFailedSearchLogsEveryCandidateThenNotFound) {
    pcsc.readers = threeReaders;
    Result<OwnedCardLink> selected = select("Missing");
    ASSERT_TRUE(selected);
    EXPECT_FALSE(selected.value());
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord + "Missing", nextRecord + R"("Reader A 00")",
                                                   nextRecord + R"("Virtual PCD 00")",
                                                   nextRecord + R"("Virtual PCD 01")", notFoundRecord}));
    EXPECT_EQ(errors(), "");
}

TEST_F(CardLinkTest, NoReadersAvailableIsNotFoundRatherThanAnError) {
    pcsc.listResult = test::scardNoReadersAvailable;
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected);
    EXPECT_FALSE(selected.value());
    EXPECT_EQ(pcsc.calls, (Calls{"establish", "list", "cancel", "release"}));
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord + R"("Virtual PCD 00")", notFoundRecord}));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(allocator.live(), 0);
}

// A list that fills the buffer to its last byte, the wanted name last in it.
std::string fullList() {
    std::string list(1000, 'x');
    list += '\0';
    list += std::string(21, 'y');  // the wanted name
    list += '\0';
    list += '\0';
    return list;
}

TEST_F(CardLinkTest, AListOfExactly1024BytesIsSearchedToItsEnd) {
    pcsc.readers = fullList();
    ASSERT_EQ(pcsc.readers.size(), 1024u);
    Result<OwnedCardLink> selected = select(std::string(21, 'y'));
    ASSERT_TRUE(selected);
    ASSERT_TRUE(selected.value());
    EXPECT_EQ(pcsc.connectReader, std::string(21, 'y'));
    EXPECT_TRUE(cardRelease(selected.value().take()));
}

TEST_F(CardLinkTest, AListLongerThanTheBufferIsRejectedSilently) {
    pcsc.readers = fullList();
    pcsc.reportedLength = 1025;
    Result<OwnedCardLink> selected = select(std::string(21, 'y'));
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), Error::ReaderListLengthInvalid);
    EXPECT_EQ(pcsc.calls, (Calls{"establish", "list", "cancel", "release"}));
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord + std::string(21, 'y')}));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(allocator.live(), 0);
}

TEST_F(CardLinkTest, AListThatBreaksOffMidNameNeverReachesConnect) {
    pcsc.readers = "Virtual PCD 00\0Virtual"s;
    Result<OwnedCardLink> selected = select("Virtual");
    ASSERT_TRUE(selected);
    EXPECT_FALSE(selected.value());
    EXPECT_EQ(pcsc.calls, (Calls{"establish", "list", "cancel", "release"}));
}

TEST_F(CardLinkTest, OutOfMemoryTouchesNothing) {
    FailingAllocator empty{0};
    Result<OwnedCardLink> selected = cardSelect(empty, "Virtual PCD 00", FakePcsc::api());
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), Error::OutOfMemory);
    EXPECT_TRUE(pcsc.calls.empty());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(errors(), "");
}

// Every failure of the search and the connection, with and without the
// release on the way out failing too.
TEST_F(CardLinkTest, SelectFailuresPrintTheirLineLogAndRelease) {
    struct Case {
        const char* name;
        void (*script)(FakePcsc&);
        Error error;
        std::string line;
        Calls calls;
        std::vector<std::string> records;
    };
    const std::string search = searchRecord + R"("Virtual PCD 00")";
    const std::vector<std::string> connecting{search, nextRecord + R"("Reader A 00")",
                                              nextRecord + R"("Virtual PCD 00")",
                                              selectRecord + R"("Virtual PCD 00")", connectingRecord, connectFailedRecord};
    const Case cases[] = {
        {"establish", [](FakePcsc& f) { f.establishResult = test::scardNoService; },
         Error::SCardFailed, "error(tolix): SCardEstablishContext failed: reason=8010001D.\n",
         {"establish"}, {}},
        {"list", [](FakePcsc& f) { f.listResult = test::scardNoService; },
         Error::SCardFailed, "error(tolix): SCardListReaders failed: reason=8010001D.\n",
         {"establish", "list", "cancel", "release"}, {search}},
        {"connect", [](FakePcsc& f) { f.connectResult = test::scardRemovedCard; },
         Error::SCardFailed, "error(tolix): SCardConnect failed: reason=80100069.\n",
         {"establish", "list", "connect", "cancel", "release"}, connecting},
        {"handle 0", [](FakePcsc& f) { f.connectHandle = 0; }, Error::CardContextInvalid,
         "error(tolix): SCardConnect: Card context invalid, context=0.\n",
         {"establish", "list", "connect", "cancel", "release"}, connecting},
        {"connect, then cancel",
         [](FakePcsc& f) {
             f.connectResult = test::scardRemovedCard;
             f.cancelResults = {test::scardInvalidHandle};
         },
         Error::SCardFailed,
         "error(tolix): SCardConnect failed: reason=80100069.\n"
         "error(tolix): SCardCancel failed: reason=80100003.\n",
         {"establish", "list", "connect", "cancel"}, connecting},
        {"handle 0, then release",
         [](FakePcsc& f) {
             f.connectHandle = 0;
             f.releaseResults = {test::scardInvalidHandle};
         },
         Error::CardContextInvalid,
         "error(tolix): SCardConnect: Card context invalid, context=0.\n"
         "error(tolix): SCardReleaseContext failed: reason=80100003.\n",
         {"establish", "list", "connect", "cancel", "release"}, connecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        pcsc.readers = threeReaders;
        c.script(pcsc);
        Result<OwnedCardLink> selected = select("Virtual PCD 00");
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), c.error);
        EXPECT_EQ(errors(), c.line);
        EXPECT_EQ(pcsc.calls, c.calls);
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(allocator.live(), 0);
    }
}

// The search came up empty and the release failed: it is tried once more,
// and the answer is SCardFailed whatever the second try does.
TEST_F(CardLinkTest, AFailedReleaseAfterTheSearchIsTriedTwiceAndFails) {
    struct Case {
        const char* name;
        std::deque<PcscResult> cancelResults, releaseResults;
        std::string lines;
        Calls calls;
    };
    const std::string cancelLine = "error(tolix): SCardCancel failed: reason=80100003.\n";
    const std::string releaseLine = "error(tolix): SCardReleaseContext failed: reason=80100003.\n";
    const Case cases[] = {
        {"cancel fails twice", {test::scardInvalidHandle, test::scardInvalidHandle}, {},
         cancelLine + cancelLine, {"establish", "list", "cancel", "cancel"}},
        {"cancel fails once", {test::scardInvalidHandle}, {}, cancelLine,
         {"establish", "list", "cancel", "cancel", "release"}},
        {"release fails once", {}, {test::scardInvalidHandle}, releaseLine,
         {"establish", "list", "cancel", "release", "cancel", "release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        pcsc.listResult = test::scardNoReadersAvailable;
        pcsc.cancelResults = c.cancelResults;
        pcsc.releaseResults = c.releaseResults;
        Result<OwnedCardLink> selected = select("Virtual PCD 00");
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), Error::SCardFailed);
        EXPECT_EQ(errors(), c.lines);
        EXPECT_EQ(pcsc.calls, c.calls);
        // Not found is not logged when the answer became a failure.
        EXPECT_EQ(records(), (std::vector<std::string>{searchRecord + R"("Virtual PCD 00")"}));
        EXPECT_EQ(allocator.live(), 0);
    }
}

// The owner's one policy: a link whose release fails is freed all the same,
// and the failure is reported once, by its own line.
TEST_F(CardLinkTest, TheOwnerFreesALinkWhoseReleaseFails) {
    pcsc.readers = threeReaders;
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected && selected.value());
    pcsc.cancelResults = {test::scardInvalidHandle};
    selected.value().reset();
    EXPECT_EQ(allocator.live(), 0);
    EXPECT_EQ(errors(), "error(tolix): SCardCancel failed: reason=80100003.\n");
}

TEST_F(CardLinkTest, AFailedReleaseKeepsTheLinkForTheCaller) {
    pcsc.readers = threeReaders;
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected);
    CardLink* link = selected.value().take();

    pcsc.cancelResults = {test::scardInvalidHandle};
    const Status cancelFails = cardRelease(link);
    ASSERT_FALSE(cancelFails);
    EXPECT_EQ(cancelFails.error(), Error::SCardFailed);
    EXPECT_EQ(pcsc.releasedContexts.size(), 0u);  // the context stays open
    EXPECT_EQ(allocator.live(), 1);

    pcsc.releaseResults = {test::scardRemovedCard};
    const Status releaseFails = cardRelease(link);
    ASSERT_FALSE(releaseFails);
    EXPECT_EQ(releaseFails.error(), Error::SCardFailed);
    EXPECT_EQ(allocator.live(), 1);

    EXPECT_TRUE(cardRelease(link));
    EXPECT_EQ(allocator.live(), 0);
    EXPECT_EQ(errors(),
              "error(tolix): SCardCancel failed: reason=80100003.\n"
              "error(tolix): SCardReleaseContext failed: reason=80100069.\n");
}

// A link whose card went away is connected anew on a fresh context, quietly:
// on success it holds the new connection and the old context is given back;
// on failure it keeps its old context, unconnected, and the new one is given
// back. Nothing is logged or printed either way.
TEST_F(CardLinkTest, ReconnectTakesAFreshContextAndKeepsTheOldOneOnFailure) {
    constexpr PcscContext oldContext = 0x5EED, newContext = 0x0BEE;
    struct Case {
        std::string name;
        PcscResult establish = test::scardSuccess;
        PcscResult list = test::scardSuccess;
        std::string readers = threeReaders;
        PcscResult connect = test::scardSuccess;
        std::optional<Error> error;  // none: connected
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"card back", {}, {}, threeReaders, {}, std::nullopt,
         {"establish", "list", "connect", "cancel", "release"}},
        {"pcscd away", test::scardNoService, {}, threeReaders, {}, Error::SCardFailed, {"establish"}},
        {"no readers", {}, test::scardNoReadersAvailable, threeReaders, {}, Error::CardNotPresent,
         {"establish", "list", "cancel", "release"}},
        {"reader gone", {}, {}, "Reader A 00\0\0"s, {}, Error::CardNotPresent,
         {"establish", "list", "cancel", "release"}},
        {"reader empty", {}, {}, threeReaders, test::scardNoSmartcard, Error::CardNotPresent,
         {"establish", "list", "connect", "cancel", "release"}},
        {"list fails", {}, test::scardInvalidHandle, threeReaders, {}, Error::SCardFailed,
         {"establish", "list", "cancel", "release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        pcsc.readers = threeReaders;
        Result<OwnedCardLink> selected = select("Virtual PCD 00");
        ASSERT_TRUE(selected && selected.value());
        CardLink& link = *selected.value().get();
        const std::size_t recordsBefore = records().size();
        pcsc.calls.clear();
        pcsc.context = newContext;
        pcsc.establishResult = c.establish;
        pcsc.listResult = c.list;
        pcsc.readers = c.readers;
        pcsc.connectResult = c.connect;
        pcsc.connectHandle = 0xBAC4;

        const Status reconnected = cardReconnect(link, "Virtual PCD 00");
        EXPECT_EQ(pcsc.calls, c.calls);
        EXPECT_EQ(records().size(), recordsBefore);
        EXPECT_EQ(errors(), "");
        if (!c.error) {
            ASSERT_TRUE(reconnected);
            EXPECT_TRUE(link.connected);
            EXPECT_EQ(link.context, newContext);
            EXPECT_EQ(link.card, 0xBAC4);
            EXPECT_EQ(link.readerName, "Virtual PCD 00");
            EXPECT_EQ(pcsc.connectContext, newContext);
            EXPECT_EQ(pcsc.releasedContexts, std::vector<PcscContext>{oldContext});
        } else {
            ASSERT_FALSE(reconnected);
            EXPECT_EQ(reconnected.error(), *c.error);
            EXPECT_FALSE(link.connected);
            EXPECT_EQ(link.context, oldContext);
            const std::vector<PcscContext> givenBack =
                c.calls.size() > 1 ? std::vector<PcscContext>{newContext} : std::vector<PcscContext>{};
            EXPECT_EQ(pcsc.releasedContexts, givenBack);
        }
    }
}

// A connected link made by hand: transmit needs nothing else.
class CardTransmitTest : public CardLinkTest {
protected:
    void SetUp() override {
        CardLinkTest::SetUp();
        link.card = 0x77;
        link.connected = true;
        link.protocol = 2;
        link.pcsc = &FakePcsc::api();
    }
    CardLink link;
};

TEST_F(CardTransmitTest, SendsTheCommandWithAPciBuiltFromTheLink) {
    const std::array<std::uint8_t, 5> command{0x80, 0x10, 0x00, 0x01, 0xFE};
    pcsc.response = {0xAB, 0x90, 0x00};
    std::array<std::uint8_t, 254> buffer{};
    const Result<ByteView> answer = cardTransmit(link, command, buffer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value().data(), buffer.data());
    EXPECT_EQ(std::vector<std::uint8_t>(answer.value().begin(), answer.value().end()),
              pcsc.response);
    EXPECT_EQ(pcsc.transmitCard, 0x77);
    EXPECT_EQ(pcsc.sendPci.protocol, 2u);
    EXPECT_EQ(pcsc.sendPci.pciLength, 16u);
    EXPECT_TRUE(pcsc.receivePciNull);
    EXPECT_EQ(pcsc.command, std::vector<std::uint8_t>(command.begin(), command.end()));

    // A short reply must not cap the next one: the length is preset again.
    std::array<std::uint8_t, 258> large{};
    ASSERT_TRUE(cardTransmit(link, command, large));
    EXPECT_EQ(pcsc.receiveLengthOnEntry, (std::vector<PcscDword>{254, 258}));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(errors(), "");
}

TEST_F(CardTransmitTest, AcceptsAnswersUpTo258BytesAndTheCapacity) {
    struct Case {
        std::size_t capacity, length;
    };
    for (const Case c : {Case{254, 254}, {258, 258}, {300, 258}, {2, 2}, {254, 0}}) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.length));
        pcsc.response.assign(c.length, 0x5A);
        std::vector<std::uint8_t> buffer(c.capacity, 0x11);
        const Result<ByteView> answer = cardTransmit(link, {}, buffer);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.value().data(), buffer.data());
        EXPECT_EQ(answer.value().size(), c.length);
    }
    EXPECT_EQ(errors(), "");
}

TEST_F(CardTransmitTest, FailuresPrintTheirLineAndLeaveTheLinkUsable) {
    struct Case {
        const char* name;
        PcscResult result;
        std::size_t capacity;
        PcscDword reportedLength;
        Error error;
        std::string line;
    };
    const Case cases[] = {
        {"card pulled", test::scardNoSmartcard, 254, 0, Error::CardNotPresent,
         "error(tolix): SCardTransmit failed because the smartcard is no longer inserted into "
         "the reader.\n"},
        {"other failure", test::scardRemovedCard, 254, 7, Error::SCardFailed,
         "error(tolix): SCardTransmit failed: reason=80100069 response_length=7.\n"},
        {"above 258", test::scardSuccess, 300, 259, Error::ResponseInvalid,
         "error(tolix): Response has length 259 but max length or RAPDU is 256 or max length "
         "of the receive buffer which is 300.\n"},
        {"above the capacity", test::scardSuccess, 254, 255, Error::ResponseInvalid,
         "error(tolix): Response has length 255 but max length or RAPDU is 256 or max length "
         "of the receive buffer which is 254.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        pcsc.transmitResult = c.result;
        pcsc.transmitLength = c.reportedLength;
        std::vector<std::uint8_t> buffer(c.capacity);
        const Result<ByteView> answer = cardTransmit(link, {}, buffer);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(errors(), c.line);

        pcsc.transmitResult = test::scardSuccess;
        pcsc.transmitLength.reset();
        pcsc.response = {0x90, 0x00};
        EXPECT_TRUE(cardTransmit(link, {}, buffer));
    }
}

TEST_F(CardTransmitTest, ALinkNotConnectedMakesNoCallAndPrintsNothing) {
    link.connected = false;
    std::array<std::uint8_t, 254> buffer{};
    const Result<ByteView> answer = cardTransmit(link, {}, buffer);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Error::CardContextInvalid);
    EXPECT_TRUE(pcsc.calls.empty());
    EXPECT_EQ(errors(), "");
}

// The reader list as every PC/SC client of ours reads it: names up to the
// list's end, never past the reported length.
TEST(ReaderList, NamesEndAtTheListOrWhereItBreaksOff) {
    struct Case {
        std::string_view list;
        std::vector<std::string_view> names;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"A\0B B\0\0"sv, {"A", "B B"}},
        {"A\0\0"sv, {"A"}},
        {""sv, {}},
        {"\0"sv, {}},
        {"A\0Bro"sv, {"A"}},  // broken off inside the second name
        {"Abc"sv, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> names;
        std::size_t at = 0;
        while (const std::optional<std::string_view> name = nextReaderName(c.list, at)) names.push_back(*name);
        EXPECT_EQ(names, c.names) << c.list.size();
        EXPECT_LE(at, c.list.size());
    }
}

}  // namespace
}  // namespace vemra

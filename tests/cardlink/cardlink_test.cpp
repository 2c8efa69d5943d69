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
#include "records/records.hpp"
#include "testsupport/captured_fd.hpp"
#include "testsupport/failing_allocator.hpp"
#include "testsupport/files.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using test::CapturedFd;
using test::CardAnswer;
using test::FailingAllocator;
using test::JournalEntry;
using test::PcscCall;
using test::ScriptedPcsc;
using Calls = std::vector<std::string>;
using namespace std::string_literals;

// A record of the search as logged after its level ("INFO @src=..."), from
// the golden table: whole for the fixed messages, with `value` in place of
// the golden one for the records that carry a reader name.
std::string record(const RecordId& id) { return std::string{test::goldenLine(id).substr(3)}; }
// A golden line is cut by its first three characters so that it starts where records() starts a
// logged line, just after the level's mark. The two must stay in step, or no comparison below can
// match.
std::string record(const RecordId& id, std::string_view value) {
    // The first quote followed by a space ends the quoted message, and the next equals sign
    // belongs to the field that carries the reader name. Everything up to and including that sign
    // is kept, and the value replaces the rest of the line.
    const std::string line = record(id);
    return line.substr(0, line.find('=', line.find("\" ")) + 1) + std::string{value};
}
const std::string connectingRecord = record(records::cardConnecting);
const std::string connectFailedRecord = record(records::cardConnectFailed);
const std::string notFoundRecord = record(records::readerNotFound);
// The value is given as the log writes it: a name with spaces comes with its quotes, as in
// "Virtual PCD 00", while a plain word such as Missing comes without.
std::string searchRecord(std::string_view value) { return record(records::readerSearch, value); }
std::string nextRecord(std::string_view value) { return record(records::readerNext, value); }
std::string selectRecord(std::string_view value) { return record(records::readerSelect, value); }

// The readers the search tests look through, in the order PC/SC lists them.
const std::vector<std::string> threeReaders{"Reader A 00", "Virtual PCD 00", "Virtual PCD 01"};

// Each test gets a scripted service, a log file of its own and standard
// error captured; records come back without their time stamp.
class CardLinkTest : public ::testing::Test {
protected:
    // Standard error is captured last, once the directory and the log are up, so errors() starts
    // with what the test body itself causes.
    void SetUp() override {
        directory.emplace("vemra-cardlink");
        ASSERT_FALSE(directory->path().empty());
        logPath = directory->file("log");
        ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig(logPath)));
        standardError.emplace(STDERR_FILENO);
    }
    // Undone in the reverse order of SetUp: the log is shut down before its directory goes,
    // because its writer still has the file in use until then.
    void TearDown() override {
        standardError.reset();
        logTeardown();
        directory.reset();
    }

    // An empty log and nothing on standard error.
    void restartOutput() {
        // The log is torn down before its file is unlinked and set up again afterwards, so the new
        // log starts with a file of its own. The capture is replaced as well, since errors()
        // returns all the text since the capture began.
        standardError.reset();
        logTeardown();
        ::unlink(logPath.c_str());
        // A fatal assertion in a helper leaves the helper and not the test that called it, so
        // after a failure here the calling test still runs on.
        ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig(logPath)));
        standardError.emplace(STDERR_FILENO);
    }
    // A clean slate for the next case of a table.
    void fresh() {
        // The allocator and the answer are not renewed here, so a case must have given back its
        // links before the next one checks live(). Links of the previous case must be gone for
        // another reason too: they were connected through the service that is replaced here.
        restartOutput();
        pcsc.emplace();
    }

    // Readers whose cards all answer with `answer`.
    void addReaders(const std::vector<std::string>& names) {
        // The card's function captures the fixture and reads the answer when it is called, so a
        // test can change what the cards say after the readers were added and even after a link is
        // connected.
        for (const std::string& name : names) pcsc->add(name, [this](ByteView) { return answer; });
    }

    std::vector<std::string> records() const {
        std::vector<std::string> lines;
        (void)logFlush(std::chrono::seconds{10});  // the log's writer has written what was handed over
        std::ifstream in{logPath};
        for (std::string line; std::getline(in, line);) {
            const std::size_t level = line.find(" @l=");
            // The searched mark is four characters long, so the kept part begins with the level
            // itself. A line without the mark is kept whole and then shows up as a mismatch
            // instead of vanishing.
            lines.push_back(level == std::string::npos ? line : line.substr(level + 4));
        }
        return lines;
    }
    std::string errors() const { return standardError->text(); }

    // Goes through the fixture's own allocator and scripted service, which is what lets the tests
    // check live() and the journal after a search.
    Result<OwnedCardLink> select(std::string_view wanted) { return cardSelect(allocator, wanted, *pcsc); }

    // The contexts the calls of one kind were given, in order.
    std::vector<PcscContext> contextsOf(PcscCall call) const {
        // The journal holds failed calls too, so a context in this list was passed to or asked for
        // by a call, which does not prove that the call succeeded.
        std::vector<PcscContext> contexts;
        for (const JournalEntry& entry : pcsc->journal(call)) contexts.push_back(entry.context);
        return contexts;
    }
    // For calls expected exactly once. A function that returns a value cannot use a fatal
    // assertion, so a wrong count is recorded as a failure and an empty journal yields a default
    // entry instead of reading the front of an empty vector.
    JournalEntry only(PcscCall call) const {
        const std::vector<JournalEntry> entries = pcsc->journal(call);
        EXPECT_EQ(entries.size(), 1u) << name(call);
        return entries.empty() ? JournalEntry{} : entries.front();
    }

    // Filled from the start, so a test that never calls fresh() has a service to work with.
    std::optional<ScriptedPcsc> pcsc{std::in_place};
    // The result code comes first, then the bytes of the reply. A third member, left out here,
    // sets the reported length where a test wants it to differ from the bytes.
    CardAnswer answer{0, {0x90, 0x00}};
    FailingAllocator allocator;
    std::optional<test::TempDir> directory;
    std::string logPath;
    std::optional<CapturedFd> standardError;
};

// Follows one link through its whole life: the arguments of the three calls that make it, the
// state it holds afterwards, the records of the search, and the two calls that end it.
TEST_F(CardLinkTest, SelectConnectsTheNamedReaderWithTheDocumentedArguments) {
    addReaders(threeReaders);
    pcsc->setActiveProtocol(2);  // not T=0, so taking it over shows
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected);
    // take() hands the bare link to the test, so the owner no longer releases it. The cardRelease
    // at the end must both close the context and free the memory, which the last two checks
    // confirm.
    CardLink* link = selected.value().take();
    ASSERT_NE(link, nullptr);

    EXPECT_EQ(pcsc->calls(), (Calls{"establish", "list", "connect"}));
    const JournalEntry established = only(PcscCall::establish);
    const JournalEntry listed = only(PcscCall::list);
    const JournalEntry connected = only(PcscCall::connect);
    EXPECT_EQ(established.scope, 0u);
    EXPECT_TRUE(established.reservedNull);
    EXPECT_EQ(listed.context, established.context);
    EXPECT_TRUE(listed.groupsNull);
    // The length passed in is the full capacity of the list buffer, and the next check shows that
    // the service writes straight into the link's own storage.
    EXPECT_EQ(listed.lengthOnEntry, 1024u);
    EXPECT_EQ(listed.buffer, link->readerList.data());
    EXPECT_EQ(connected.context, established.context);
    EXPECT_EQ(connected.reader, "Virtual PCD 00");
    // Passed in place, terminated by the list's own NUL.
    EXPECT_EQ(connected.readerPointer, link->readerList.data() + 12);
    EXPECT_EQ(connected.shareMode, 2u);
    EXPECT_EQ(connected.preferredProtocols, 1u);
    // The handle is set to 0 before the call, so a connect that reports success without delivering
    // a handle can be told from a real one. The "handle 0" cases further down depend on this.
    EXPECT_EQ(connected.cardPreset, 0);
    // The protocol is preset to 1 while the service is scripted to answer 2. The link holding 2
    // afterwards therefore proves that the service's choice was taken over.
    EXPECT_EQ(connected.protocolPreset, 1u);

    EXPECT_EQ(link->context, established.context);
    EXPECT_EQ(link->readerName, "Virtual PCD 00");
    // "Reader A 00" takes 11 characters and its NUL one more, so the second name starts at offset
    // 12. The link's name is a view into its own list buffer, so it must not be used once the link
    // is freed.
    EXPECT_EQ(link->readerName.data(), link->readerList.data() + 12);
    EXPECT_EQ(link->card, connected.card);
    EXPECT_TRUE(link->connected);
    EXPECT_EQ(link->protocol, 2u);
    // The position and the length serve the search alone and are back at zero once a link is
    // connected.
    EXPECT_EQ(link->searchPosition, 0u);
    EXPECT_EQ(link->readerListLength, 0u);

    // The search stops at the first match: "Virtual PCD 01" is listed as well but gets no record
    // as a candidate.
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord(R"("Virtual PCD 00")"),
                                                   nextRecord(R"("Reader A 00")"),
                                                   nextRecord(R"("Virtual PCD 00")"),
                                                   selectRecord(R"("Virtual PCD 00")"), connectingRecord}));
    EXPECT_EQ(errors(), "");

    // A release is a cancel followed by the release of the context, both on the context that was
    // established for this link.
    EXPECT_TRUE(cardRelease(link));
    EXPECT_EQ(pcsc->calls(), (Calls{"establish", "list", "connect", "cancel", "release"}));
    EXPECT_EQ(contextsOf(PcscCall::cancel), (std::vector<PcscContext>{established.context}));
    EXPECT_EQ(contextsOf(PcscCall::release), (std::vector<PcscContext>{established.context}));
    EXPECT_EQ(pcsc->openContexts(), 0u);
    EXPECT_EQ(allocator.live(), 0);
}

// Each row names the offset at which the match must lie, because the text alone could not tell the
// first of two equal names from the second.
TEST_F(CardLinkTest, NamesMatchOnlyWhenEqualAndTheFirstEqualOneWins) {
    struct Case {
        std::string_view wanted;
        std::vector<std::string> readers;
        long offset;  // of the selected name in the list; -1: not found
    };
    // Offsets count each earlier name plus its NUL: "Other" puts the first "Twin" at 5 + 1 = 6,
    // and "Reader A 00" with "Virtual PCD 00" puts the third name at 12 + 15 = 27. The empty name
    // must not match the empty string that closes the list.
    const Case cases[] = {
        {"Twin", {"Other", "Twin", "Twin"}, 6},
        {"Virtual PCD 01", threeReaders, 27},
        {"Virtual PCD", threeReaders, -1},       // a prefix
        {"virtual pcd 00", threeReaders, -1},    // another case
        {"Virtual PCD 00 ", threeReaders, -1},   // no trimming
        {"", threeReaders, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        fresh();
        addReaders(c.readers);
        Result<OwnedCardLink> selected = select(c.wanted);
        // A reader that is not found is no error: the result is good and the owner inside it is
        // empty. Callers have to check both levels, the result first and then its value.
        ASSERT_TRUE(selected);
        if (c.offset < 0) {
            EXPECT_FALSE(selected.value());
            EXPECT_EQ(pcsc->calls(), (Calls{"establish", "list", "cancel", "release"}));
            EXPECT_EQ(records().back(), notFoundRecord);
        } else {
            ASSERT_TRUE(selected.value());
            EXPECT_EQ(selected.value().get()->readerName, c.wanted);
            EXPECT_EQ(selected.value().get()->readerName.data(),
                      selected.value().get()->readerList.data() + c.offset);
            // The link is taken out of its owner and released by hand so that live() can be
            // checked in the same round, before the result goes out of scope.
            EXPECT_TRUE(cardRelease(selected.value().take()));
        }
        EXPECT_EQ(allocator.live(), 0);
        EXPECT_EQ(errors(), "");
    }
}

// The candidates appear in list order and no connecting record follows, which shows that a search
// without a match never gets as far as the connection.
TEST_F(CardLinkTest, AFailedSearchLogsEveryCandidateThenNotFound) {
    addReaders(threeReaders);
    Result<OwnedCardLink> selected = select("Missing");
    ASSERT_TRUE(selected);
    EXPECT_FALSE(selected.value());
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord("Missing"), nextRecord(R"("Reader A 00")"),
                                                   nextRecord(R"("Virtual PCD 00")"),
                                                   nextRecord(R"("Virtual PCD 01")"), notFoundRecord}));
    EXPECT_EQ(errors(), "");
}

TEST_F(CardLinkTest, NoReadersAvailableIsNotFoundRatherThanAnError) {
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected);
    EXPECT_FALSE(selected.value());
    // The service itself reports a failure code here. The search treats this one code like an
    // empty list, so the context is given back in the normal way and nothing is printed.
    EXPECT_EQ(only(PcscCall::list).result, pcsc::noReadersAvailable);
    EXPECT_EQ(pcsc->calls(), (Calls{"establish", "list", "cancel", "release"}));
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord(R"("Virtual PCD 00")"), notFoundRecord}));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(allocator.live(), 0);
}

// A list that fills the buffer to its last byte, the wanted name last in it.
const std::string wantedLast(21, 'y');
// 1000 characters and a NUL, then 21 characters and a NUL, then the closing NUL: 1024 bytes. The
// wanted name starts at offset 1001 and its NUL is at 1022, so a search that stops a little too
// early would miss it.
std::string fullList() {
    std::string list(1000, 'x');
    list += '\0';
    list += wantedLast;
    list += '\0';
    list += '\0';
    return list;
}

TEST_F(CardLinkTest, AListOfExactly1024BytesIsSearchedToItsEnd) {
    // The raw list replaces what the service lists, but the connect still looks for a reader that
    // was added, so the name is needed in both places.
    addReaders({wantedLast});
    pcsc->listRaw(fullList());
    // Guards the premise of the test: if the lengths above were changed, the list would no longer
    // end exactly at the edge of the buffer.
    ASSERT_EQ(fullList().size(), 1024u);
    Result<OwnedCardLink> selected = select(wantedLast);
    ASSERT_TRUE(selected);
    ASSERT_TRUE(selected.value());
    EXPECT_EQ(only(PcscCall::connect).reader, wantedLast);
    EXPECT_TRUE(cardRelease(selected.value().take()));
}

TEST_F(CardLinkTest, AListLongerThanTheBufferIsRejectedSilently) {
    addReaders({wantedLast});
    // The same bytes with a reported length of 1025, one more than the buffer holds. The length is
    // judged before any name is read, which is why the log has the search record and no candidate.
    pcsc->listRaw(fullList(), 1025);
    Result<OwnedCardLink> selected = select(wantedLast);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), Error::ReaderListLengthInvalid);
    // Rejecting the list still gives the context back, and the memory with it. Silent refers to
    // standard error and to the lack of a further record.
    EXPECT_EQ(pcsc->calls(), (Calls{"establish", "list", "cancel", "release"}));
    EXPECT_EQ(records(), (std::vector<std::string>{searchRecord(wantedLast)}));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(allocator.live(), 0);
}

TEST_F(CardLinkTest, AListThatBreaksOffMidNameNeverReachesConnect) {
    addReaders({"Virtual"});  // a connect to the broken-off name would find it
    // The literal needs its string suffix to keep the NUL in the middle. It has 14 + 1 + 7 = 22
    // bytes, and the last name has no NUL after it. Names are handed to the connect in place, so
    // one without an end inside the list must not count as a match.
    pcsc->listRaw("Virtual PCD 00\0Virtual"s);
    Result<OwnedCardLink> selected = select("Virtual");
    ASSERT_TRUE(selected);
    EXPECT_FALSE(selected.value());
    EXPECT_EQ(pcsc->calls(), (Calls{"establish", "list", "cancel", "release"}));
}

TEST_F(CardLinkTest, OutOfMemoryTouchesNothing) {
    // This allocator refuses the very first request. Memory is therefore asked for before the
    // context is established and before the search is logged, and a failure leaves nothing to
    // undo.
    FailingAllocator empty{0};
    Result<OwnedCardLink> selected = cardSelect(empty, "Virtual PCD 00", *pcsc);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), Error::OutOfMemory);
    EXPECT_TRUE(pcsc->calls().empty());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(errors(), "");
}

// Every failure of the search and the connection, with and without the
// release on the way out failing too.
TEST_F(CardLinkTest, SelectFailuresPrintTheirLineLogAndRelease) {
    // The script runs on the new service of its round. The line member holds the whole expected
    // text of standard error, which is two lines where the release fails as well.
    struct Case {
        const char* name;
        void (*script)(ScriptedPcsc&);
        Error error;
        std::string line;
        Calls calls;
        std::vector<std::string> records;
    };
    const std::string search = searchRecord(R"("Virtual PCD 00")");
    // Shared by the cases that get as far as the connect. A release that fails afterwards adds a
    // line to standard error but no record.
    const std::vector<std::string> connecting{search,
                                              nextRecord(R"("Reader A 00")"),
                                              nextRecord(R"("Virtual PCD 00")"),
                                              selectRecord(R"("Virtual PCD 00")"),
                                              connectingRecord,
                                              connectFailedRecord};
    // The calls show how far each case gets. Without a context there is nothing to cancel or
    // release, and not even the search is logged. A failed cancel ends the clean-up, so the
    // release of the context is not tried after it.
    const Case cases[] = {
        {"establish", [](ScriptedPcsc& p) { p.failEvery(PcscCall::establish, pcsc::noService); },
         Error::SCardFailed, "error(tolix): SCardEstablishContext failed: reason=8010001D.\n",
         {"establish"}, {}},
        {"list", [](ScriptedPcsc& p) { p.failEvery(PcscCall::list, pcsc::noService); },
         Error::SCardFailed, "error(tolix): SCardListReaders failed: reason=8010001D.\n",
         {"establish", "list", "cancel", "release"}, {search}},
        {"connect", [](ScriptedPcsc& p) { p.failEvery(PcscCall::connect, pcsc::removedCard); },
         Error::SCardFailed, "error(tolix): SCardConnect failed: reason=80100069.\n",
         {"establish", "list", "connect", "cancel", "release"}, connecting},
        {"handle 0", [](ScriptedPcsc& p) { p.connectWithoutHandle(); }, Error::CardContextInvalid,
         "error(tolix): SCardConnect: Card context invalid, context=0.\n",
         {"establish", "list", "connect", "cancel", "release"}, connecting},
        {"connect, then cancel",
         [](ScriptedPcsc& p) {
             // The connect fails whenever it is called, while the cancel has one scripted failure,
             // used up by the next cancel.
             p.failEvery(PcscCall::connect, pcsc::removedCard);
             p.failNext(PcscCall::cancel, {pcsc::invalidHandle});
         },
         Error::SCardFailed,
         "error(tolix): SCardConnect failed: reason=80100069.\n"
         "error(tolix): SCardCancel failed: reason=80100003.\n",
         {"establish", "list", "connect", "cancel"}, connecting},
        {"handle 0, then release",
         [](ScriptedPcsc& p) {
             // The release fails with another kind of error than the connection did. The result
             // still being CardContextInvalid shows that the first failure is returned and the
             // later one is merely printed.
             p.connectWithoutHandle();
             p.failNext(PcscCall::release, {pcsc::invalidHandle});
         },
         Error::CardContextInvalid,
         "error(tolix): SCardConnect: Card context invalid, context=0.\n"
         "error(tolix): SCardReleaseContext failed: reason=80100003.\n",
         {"establish", "list", "connect", "cancel", "release"}, connecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        addReaders(threeReaders);
        // Has to come after fresh(), which replaces the service and would drop a script set
        // earlier.
        c.script(*pcsc);
        Result<OwnedCardLink> selected = select("Virtual PCD 00");
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), c.error);
        EXPECT_EQ(errors(), c.line);
        EXPECT_EQ(pcsc->calls(), c.calls);
        EXPECT_EQ(records(), c.records);
        // The memory is given back even where the cancel or the release failed, so a caller that
        // receives an error has no link left to look after.
        EXPECT_EQ(allocator.live(), 0);
    }
}

// The search came up empty and the release failed: it is tried once more,
// and the answer is SCardFailed whatever the second try does.
TEST_F(CardLinkTest, AFailedReleaseAfterTheSearchIsTriedTwiceAndFails) {
    struct Case {
        const char* name;
        std::vector<PcscResult> cancelResults, releaseResults;
        std::string lines;
        Calls calls;
    };
    const std::string cancelLine = "error(tolix): SCardCancel failed: reason=80100003.\n";
    const std::string releaseLine = "error(tolix): SCardReleaseContext failed: reason=80100003.\n";
    // A retry starts again from the cancel, even when the cancel had worked and the release was
    // what failed. A second failure is final: with two failed cancels there is no third, and the
    // release is never reached.
    const Case cases[] = {
        {"cancel fails twice", {pcsc::invalidHandle, pcsc::invalidHandle}, {},
         cancelLine + cancelLine, {"establish", "list", "cancel", "cancel"}},
        {"cancel fails once", {pcsc::invalidHandle}, {}, cancelLine,
         {"establish", "list", "cancel", "cancel", "release"}},
        {"release fails once", {}, {pcsc::invalidHandle}, releaseLine,
         {"establish", "list", "cancel", "release", "cancel", "release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // No readers were added, so the search itself finds nothing and the release that follows
        // it is the one being tested. An empty list of results scripts no failure.
        pcsc->failNext(PcscCall::cancel, c.cancelResults);
        pcsc->failNext(PcscCall::release, c.releaseResults);
        Result<OwnedCardLink> selected = select("Virtual PCD 00");
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), Error::SCardFailed);
        EXPECT_EQ(errors(), c.lines);
        EXPECT_EQ(pcsc->calls(), c.calls);
        // Not found is not logged when the answer became a failure.
        EXPECT_EQ(records(), (std::vector<std::string>{searchRecord(R"("Virtual PCD 00")")}));
        EXPECT_EQ(allocator.live(), 0);
    }
}

// The owner's one policy: a link whose release fails is freed all the same,
// and the failure is reported once, by its own line.
TEST_F(CardLinkTest, TheOwnerFreesALinkWhoseReleaseFails) {
    addReaders(threeReaders);
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected && selected.value());
    // The cancel is the first step of a release, so failing it makes the whole release fail. The
    // owner frees the link nevertheless, unlike cardRelease, which leaves it to its caller.
    pcsc->failNext(PcscCall::cancel, {pcsc::invalidHandle});
    selected.value().reset();
    EXPECT_EQ(allocator.live(), 0);
    EXPECT_EQ(errors(), "error(tolix): SCardCancel failed: reason=80100003.\n");
}

// The shutdown's releases: a pcscd that is gone fails every link's the same
// way, and that is said once, once all are given back; any other failure
// is said at once, as it comes. Every link is freed whatever happened.
TEST_F(CardLinkTest, ReleasesThatPcscdTookWithItAreSaidInOneLine) {
    // The results are used up call by call, not link by link. A link whose cancel fails makes no
    // release call, so the first entry for the releases then belongs to the link after it.
    struct Case {
        std::string name;
        std::vector<PcscResult> cancels, releases;  // in the links' order; 0: as the service would
        std::string beforeWrite, afterWrite;
    };
    const std::string gone = "error(tolix): SCardReleaseContext failed: reason=8010001D.";
    // In the last case the first link's cancel fails with noService and is held back. The second
    // link goes well. The third fails in the release: the code is the same but the call is
    // another, so it is not counted with the first and is printed at once. In the case before it,
    // the first link is held back, the second is printed at once and the third is counted as one
    // more.
    const Case cases[] = {
        {"all given back", {}, {}, "", ""},
        {"one link", {}, {pcsc::noService}, "", gone + "\n"},
        {"three links", {}, {pcsc::noService, pcsc::noService, pcsc::noService}, "",
         gone + " The same for 2 more card links: pcscd is gone.\n"},
        {"another failure among them", {}, {pcsc::noService, pcsc::invalidHandle, pcsc::noService},
         "error(tolix): SCardReleaseContext failed: reason=80100003.\n",
         gone + " The same for 1 more card link: pcscd is gone.\n"},
        {"the cancel fails first", {pcsc::noService}, {0, pcsc::noService},
         "error(tolix): SCardReleaseContext failed: reason=8010001D.\n",
         "error(tolix): SCardCancel failed: reason=8010001D.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        addReaders(threeReaders);
        std::vector<OwnedCardLink> links;
        for (const std::string& reader : threeReaders) {
            Result<OwnedCardLink> selected = select(reader);
            ASSERT_TRUE(selected && selected.value());
            links.push_back(std::move(selected).value());
        }
        // Scripted once all three links exist, so the first result meets the first link's release.
        pcsc->failNext(PcscCall::cancel, c.cancels);
        pcsc->failNext(PcscCall::release, c.releases);
        ReleaseReport report;
        // The report takes over the ownership and frees the link at once, so live() is 0 before
        // anything held back has been written.
        for (OwnedCardLink& link : links) report.release(std::move(link));
        EXPECT_EQ(allocator.live(), 0);
        EXPECT_EQ(errors(), c.beforeWrite);
        report.write();
        EXPECT_EQ(errors(), c.beforeWrite + c.afterWrite);
        report.write();  // said once
        EXPECT_EQ(errors(), c.beforeWrite + c.afterWrite);
    }
}

// Three attempts on one link, stopped at the cancel, then at the release, and then let through. A
// failed attempt keeps the memory, so the same pointer can be passed again.
TEST_F(CardLinkTest, AFailedReleaseKeepsTheLinkForTheCaller) {
    addReaders(threeReaders);
    Result<OwnedCardLink> selected = select("Virtual PCD 00");
    ASSERT_TRUE(selected);
    CardLink* link = selected.value().take();

    pcsc->failNext(PcscCall::cancel, {pcsc::invalidHandle});
    const Status cancelFails = cardRelease(link);
    ASSERT_FALSE(cancelFails);
    EXPECT_EQ(cancelFails.error(), Error::SCardFailed);
    EXPECT_TRUE(pcsc->journal(PcscCall::release).empty());  // the context stays open
    EXPECT_EQ(pcsc->openContexts(), 1u);
    EXPECT_EQ(allocator.live(), 1);

    // The second attempt begins with a new cancel, which succeeds this time, so the failure comes
    // from the release of the context.
    pcsc->failNext(PcscCall::release, {pcsc::removedCard});
    const Status releaseFails = cardRelease(link);
    ASSERT_FALSE(releaseFails);
    EXPECT_EQ(releaseFails.error(), Error::SCardFailed);
    EXPECT_EQ(allocator.live(), 1);

    // After this success the link is freed and the pointer must not be used again.
    EXPECT_TRUE(cardRelease(link));
    EXPECT_EQ(pcsc->openContexts(), 0u);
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
    // The calls listed are those of the reconnect alone, because the journal is cleared after the
    // link was first made.
    struct Case {
        std::string name;
        void (*script)(ScriptedPcsc&);
        std::optional<Error> error;  // none: connected
        std::vector<std::string> calls;
    };
    // A missing reader, an empty one and a pulled card all become CardNotPresent here. A first
    // selection judges the same events differently: no matching reader gives an empty owner, and a
    // removed card is SCardFailed.
    const Case cases[] = {
        {"card back", [](ScriptedPcsc&) {}, std::nullopt, {"establish", "list", "connect", "cancel", "release"}},
        {"pcscd away", [](ScriptedPcsc& p) { p.failEvery(PcscCall::establish, pcsc::noService); },
         Error::SCardFailed, {"establish"}},
        {"no readers", [](ScriptedPcsc& p) { p.failEvery(PcscCall::list, pcsc::noReadersAvailable); },
         Error::CardNotPresent, {"establish", "list", "cancel", "release"}},
        {"reader gone", [](ScriptedPcsc& p) { p.listRaw("Reader A 00\0\0"s); }, Error::CardNotPresent,
         {"establish", "list", "cancel", "release"}},
        {"reader empty", [](ScriptedPcsc& p) { p.failEvery(PcscCall::connect, pcsc::noSmartcard); },
         Error::CardNotPresent, {"establish", "list", "connect", "cancel", "release"}},
        {"card pulled", [](ScriptedPcsc& p) { p.failEvery(PcscCall::connect, pcsc::removedCard); },
         Error::CardNotPresent, {"establish", "list", "connect", "cancel", "release"}},
        {"connect fails", [](ScriptedPcsc& p) { p.failEvery(PcscCall::connect, pcsc::sharingViolation); },
         Error::SCardFailed, {"establish", "list", "connect", "cancel", "release"}},
        {"handle 0", [](ScriptedPcsc& p) { p.connectWithoutHandle(); }, Error::CardContextInvalid,
         {"establish", "list", "connect", "cancel", "release"}},
        {"list fails", [](ScriptedPcsc& p) { p.failEvery(PcscCall::list, pcsc::invalidHandle); },
         Error::SCardFailed, {"establish", "list", "cancel", "release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        addReaders(threeReaders);
        Result<OwnedCardLink> selected = select("Virtual PCD 00");
        ASSERT_TRUE(selected && selected.value());
        CardLink& link = *selected.value().get();
        // Kept aside because a successful reconnect overwrites both in the link.
        const PcscContext oldContext = link.context;
        const PcscHandle oldCard = link.card;
        // The first selection has already logged its records, so silence is measured as an
        // unchanged count and not as an empty log.
        const std::size_t recordsBefore = records().size();
        pcsc->clearJournal();
        c.script(*pcsc);

        const Status reconnected = cardReconnect(link, "Virtual PCD 00");
        EXPECT_EQ(pcsc->calls(), c.calls);
        EXPECT_EQ(records().size(), recordsBefore);
        EXPECT_EQ(errors(), "");
        // One more open context would be a leak. None at all would mean that the link was left
        // with a context already given back.
        EXPECT_EQ(pcsc->openContexts(), 1u) << "one context is kept, the other given back";
        const std::vector<PcscContext> made = contextsOf(PcscCall::establish);
        if (!c.error) {
            ASSERT_TRUE(reconnected);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_NE(made[0], oldContext);
            EXPECT_TRUE(link.connected);
            EXPECT_EQ(link.context, made[0]);
            EXPECT_EQ(link.card, only(PcscCall::connect).card);
            EXPECT_NE(link.card, oldCard);
            EXPECT_EQ(link.readerName, "Virtual PCD 00");
            EXPECT_EQ(only(PcscCall::connect).context, made[0]);
            // Success and a failed connect make the same five calls. What differs is the context
            // released at the end: the old one here, the new one after a failure.
            EXPECT_EQ(contextsOf(PcscCall::release), std::vector<PcscContext>{oldContext});
        } else {
            ASSERT_FALSE(reconnected);
            EXPECT_EQ(reconnected.error(), *c.error);
            // The old context is kept so that the link can still be released in the normal way,
            // but the flag stops any exchange over the lost connection.
            EXPECT_FALSE(link.connected);
            EXPECT_EQ(link.context, oldContext);
            // A failed establish is in the journal too, although it made no context. A case whose
            // calls end there therefore expects no release; the others expect the new context to
            // be released.
            const std::vector<PcscContext> givenBack = c.calls.size() > 1 ? made : std::vector<PcscContext>{};
            EXPECT_EQ(contextsOf(PcscCall::release), givenBack);
        }
    }
}

// A link connected through the scripted service, its card answering with
// `answer`, and the log and standard error emptied after the search.
class CardTransmitTest : public CardLinkTest {
protected:
    // The protocol is set before the selection because the link takes it over while connecting.
    // The journal, the log and standard error are emptied afterwards, so the tests see nothing but
    // their own exchanges.
    void SetUp() override {
        CardLinkTest::SetUp();
        pcsc->setActiveProtocol(2);
        addReaders({"Card"});
        Result<OwnedCardLink> selected = select("Card");
        ASSERT_TRUE(selected && selected.value());
        link = std::move(selected).value();
        pcsc->clearJournal();
        restartOutput();
    }
    void TearDown() override {
        // The link goes first, while the log and the scripted service it was connected through are
        // still there for its release.
        link.reset();
        CardLinkTest::TearDown();
    }
    // Valid once SetUp has succeeded. The fixture stays the owner, so a test must not release the
    // link through this reference.
    CardLink& connected() { return *link.get(); }

    OwnedCardLink link;
};

TEST_F(CardTransmitTest, SendsTheCommandWithAPciBuiltFromTheLink) {
    const std::array<std::uint8_t, 5> command{0x80, 0x10, 0x00, 0x01, 0xFE};
    // The answer ends in its status word, and the whole of it is expected back: the exchange
    // neither strips nor judges those two bytes.
    answer = {0, {0xAB, 0x90, 0x00}};
    std::array<std::uint8_t, 254> buffer{};
    const Result<ByteView> received = cardTransmit(connected(), command, buffer);
    ASSERT_TRUE(received);
    // The returned view points into the caller's buffer, so it is valid no longer than that buffer
    // and its contents change when the buffer is used again.
    EXPECT_EQ(received.value().data(), buffer.data());
    EXPECT_EQ(std::vector<std::uint8_t>(received.value().begin(), received.value().end()), answer.bytes);
    const JournalEntry sent = only(PcscCall::transmit);
    EXPECT_EQ(sent.card, connected().card);
    // Protocol 2 is what the service chose at the connection, so the header is built from the link
    // and not from a fixed value.
    EXPECT_EQ(sent.sendPci.protocol, 2u);
    EXPECT_EQ(sent.sendPci.pciLength, 16u);
    EXPECT_TRUE(sent.receivePciNull);
    EXPECT_EQ(sent.command, std::vector<std::uint8_t>(command.begin(), command.end()));

    // A short reply must not cap the next one: the length is preset again.
    std::array<std::uint8_t, 258> large{};
    ASSERT_TRUE(cardTransmit(connected(), command, large));
    std::vector<PcscDword> presets;
    // The first answer was 3 bytes long. Were that length carried over, the second preset would be
    // 3 and not the 258 of the larger buffer.
    for (const JournalEntry& entry : pcsc->journal(PcscCall::transmit)) presets.push_back(entry.lengthOnEntry);
    EXPECT_EQ(presets, (std::vector<PcscDword>{254, 258}));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(errors(), "");
}

TEST_F(CardTransmitTest, AcceptsAnswersUpTo258BytesAndTheCapacity) {
    struct Case {
        std::size_t capacity, length;
    };
    // Two limits apply together: 258 bytes, and the size of the buffer. With 300 bytes of room the
    // longest answer is still 258. An answer of no bytes is accepted as well, so a caller must
    // check the size before it looks for a status word.
    for (const Case c : {Case{254, 254}, {258, 258}, {300, 258}, {2, 2}, {254, 0}}) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.length));
        answer = {0, test::Bytes(c.length, 0x5A)};
        std::vector<std::uint8_t> buffer(c.capacity, 0x11);
        const Result<ByteView> received = cardTransmit(connected(), {}, buffer);
        ASSERT_TRUE(received);
        EXPECT_EQ(received.value().data(), buffer.data());
        EXPECT_EQ(received.value().size(), c.length);
    }
    EXPECT_EQ(errors(), "");
}

TEST_F(CardTransmitTest, FailuresPrintTheirLineAndLeaveTheLinkUsable) {
    struct Case {
        const char* name;
        PcscResult result;
        std::size_t capacity;
        // Set apart from the bytes, so the service can claim a length without delivering that
        // much. The exchange has to judge the number alone.
        PcscDword reportedLength;
        Error error;
        std::string line;
    };
    // A missing card has an error and a line of its own, and other result codes share the second
    // form. The last two rows succeed in the service but break one limit each: 259 is above 258
    // although 300 would fit, and 255 is above the 254 of the buffer.
    const Case cases[] = {
        {"card pulled", pcsc::noSmartcard, 254, 0, Error::CardNotPresent,
         "error(tolix): SCardTransmit failed because the smartcard is no longer inserted into "
         "the reader.\n"},
        {"other failure", pcsc::removedCard, 254, 7, Error::SCardFailed,
         "error(tolix): SCardTransmit failed: reason=80100069 response_length=7.\n"},
        {"above 258", pcsc::success, 300, 259, Error::ResponseInvalid,
         "error(tolix): Response has length 259 but max length or RAPDU is 256 or max length "
         "of the receive buffer which is 300.\n"},
        {"above the capacity", pcsc::success, 254, 255, Error::ResponseInvalid,
         "error(tolix): Response has length 255 but max length or RAPDU is 256 or max length "
         "of the receive buffer which is 254.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not fresh(), which would replace the service that the link is connected through.
        restartOutput();
        answer = {c.result, {}, c.reportedLength};
        std::vector<std::uint8_t> buffer(c.capacity);
        const Result<ByteView> received = cardTransmit(connected(), {}, buffer);
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error(), c.error);
        EXPECT_EQ(errors(), c.line);

        answer = {0, {0x90, 0x00}};
        // The next exchange works without a reconnect, so a failure, even a missing card, does not
        // mark the link as unconnected. Reconnecting is up to the caller.
        EXPECT_TRUE(cardTransmit(connected(), {}, buffer));
    }
}

TEST_F(CardTransmitTest, ALinkNotConnectedMakesNoCallAndPrintsNothing) {
    // The flag alone is changed and the card handle is still in place, so it is the flag that
    // decides. A failed reconnect leaves a link in this state.
    connected().connected = false;
    std::array<std::uint8_t, 254> buffer{};
    const Result<ByteView> received = cardTransmit(connected(), {}, buffer);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), Error::CardContextInvalid);
    EXPECT_TRUE(pcsc->calls().empty());
    EXPECT_EQ(errors(), "");
}

}  // namespace
}  // namespace vemra

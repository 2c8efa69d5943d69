// The PC/SC door's shared uses, against the scripted service: the reading
// of a reader list, the reader names, what is in each reader, one exchange,
// and the owners giving back what they hold, once and in order.

#include "cardlink/pcsc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using test::Bytes;
using test::CardAnswer;
using test::JournalEntry;
using test::PcscCall;
using test::ScriptedPcsc;
using Names = std::vector<std::string>;
using namespace std::string_literals;

// Stands in for a card that takes every command: a zero result and the two status bytes 90 00,
// whatever was sent.
CardAnswer ok(ByteView) { return CardAnswer{0, {0x90, 0x00}}; }

// The reader list as every PC/SC client of ours reads it: names up to the
// list's end, never past the reported length.
TEST(ReaderList, NamesEndAtTheListOrWhereItBreaksOff) {
    struct Case {
        std::string_view list;
        std::vector<std::string_view> names;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded NULs, which a plain const char* conversion would cut at the
    // first one. "A\0B B\0\0" is therefore seven characters long: two names, each with its own
    // NUL, then the NUL that ends the list.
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
        // The cursor is carried from call to call, so each call goes on where the last one
        // stopped; an empty optional ends the loop.
        std::size_t at = 0;
        while (const std::optional<std::string_view> name = nextReaderName(c.list, at)) names.push_back(*name);
        EXPECT_EQ(names, c.names) << c.list.size();
        // Holds for the broken-off lists too: after "A\0Bro" the cursor may be at most 5.
        EXPECT_LE(at, c.list.size());
    }
}

TEST(PcscReaderNames, AsksForTheSizeThenReadsTheNamesInOrder) {
    struct Case {
        const char* name;
        void (*script)(ScriptedPcsc&);
        PcscResult result;
        Names names;
    };
    // The scripts capture nothing, so they convert to plain function pointers. In the raw list, B
    // stands behind an empty name and must not turn up in the result.
    const Case cases[] = {
        {"two readers", [](ScriptedPcsc& p) { p.add("Reader A", ok); p.addEmptyReader("Reader B"); },
         pcsc::success, {"Reader A", "Reader B"}},
        {"no readers", [](ScriptedPcsc&) {}, pcsc::success, {}},
        {"an empty name ends the list", [](ScriptedPcsc& p) { p.listRaw("A\0\0B\0\0"s); }, pcsc::success, {"A"}},
        {"no service", [](ScriptedPcsc& p) { p.failEvery(PcscCall::list, pcsc::noService); }, pcsc::noService, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPcsc service;
        c.script(service);
        const OwnedContext context{service, pcsc::scopeSystem};
        const ReaderNames names = readerNames(context);
        EXPECT_EQ(names.result, c.result);
        EXPECT_EQ(names.names, c.names);

        const std::vector<JournalEntry> lists = service.journal(PcscCall::list);
        // Stops here on an empty journal, before lists[0] is indexed.
        ASSERT_FALSE(lists.empty());
        EXPECT_EQ(lists[0].buffer, nullptr) << "the size is asked for first";
        // A size query that fails leaves nothing to fetch, so the second call is checked only
        // where there is one: it must bring a real buffer and its nonzero length.
        if (lists.size() == 2) {
            EXPECT_NE(lists[1].buffer, nullptr);
            EXPECT_GT(lists[1].lengthOnEntry, 0u);
        }
    }
}

TEST(PcscReaderStates, OneLookTellsPresenceUseAndTheAtr) {
    ScriptedPcsc service;
    service.add("Idle", ok).atr = {0x3B, 0x02, 0x14, 0x50};
    service.add("Shared", ok);
    service.add("Held", ok);
    service.addEmptyReader("Empty");
    // A second context holds the cards, so the use reported below comes from another client and
    // not from the context that looks.
    const OwnedContext other{service, pcsc::scopeSystem};
    const OwnedCard shared{other, "Shared", pcsc::shareShared};
    const OwnedCard held{other, "Held", pcsc::shareExclusive};
    // Without both connections the inUse checks below would have no holder to detect.
    ASSERT_TRUE(shared && held);

    const OwnedContext context{service, pcsc::scopeSystem};
    const Names readers{"Idle", "Shared", "Held", "Empty"};
    const ReaderStates states = readerStates(context, readers);
    EXPECT_EQ(states.result, pcsc::success);
    ASSERT_EQ(states.readers.size(), 4u);
    EXPECT_TRUE(states.readers[0].cardPresent && !states.readers[0].inUse);
    EXPECT_EQ(states.readers[0].atr, (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_TRUE(states.readers[1].cardPresent && states.readers[1].inUse);
    EXPECT_TRUE(states.readers[2].cardPresent && states.readers[2].inUse);
    // The negated "or" demands that both flags are false.
    EXPECT_FALSE(states.readers[3].cardPresent || states.readers[3].inUse);
    EXPECT_TRUE(states.readers[3].atr.empty());

    const std::vector<JournalEntry> looks = service.journal(PcscCall::states);
    // Four readers, one call: the states are not asked for reader by reader.
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].readers, readers);
    EXPECT_EQ(looks[0].timeoutMs, 0u) << "a look, not a wait";

    // A look that fails (a reader gone meanwhile) leaves every reader empty.
    const ReaderStates failed = readerStates(context, Names{"Idle", "Gone"});
    EXPECT_EQ(failed.result, pcsc::unknownReader);
    ASSERT_EQ(failed.readers.size(), 2u);
    // Idle does hold a card, yet the failed call must not report it; the result still has one
    // entry per requested reader.
    EXPECT_FALSE(failed.readers[0].cardPresent);
}

TEST(PcscExchange, PresetsTheLengthBuildsThePciAndNeverReachesPastTheBuffer) {
    ScriptedPcsc service;
    CardAnswer answer{0, {0xAB, 0x90, 0x00}};
    // The lambda captures answer by reference, so assigning to answer later changes what the
    // inserted card replies without adding it again.
    service.add("Card", [&](ByteView) { return answer; });
    // Set before the connect, which reports the active protocol. It differs from the T=0 asked
    // for, so a PCI built from the preference would show up below.
    service.setActiveProtocol(2);
    const OwnedContext context{service, pcsc::scopeSystem};
    const OwnedCard card{context, "Card", pcsc::shareShared};
    ASSERT_TRUE(card);
    EXPECT_EQ(service.journal(PcscCall::connect).at(0).preferredProtocols, pcsc::protocolT0);

    const Bytes command{0x00, 0xA4, 0x04, 0x00};
    // Exactly as long as the answer, so a full buffer must still count as success.
    std::array<std::uint8_t, 3> small{};
    PcscAnswer received = card.transmit(command, small);
    EXPECT_EQ(received.result, pcsc::success);
    EXPECT_EQ(Bytes(received.bytes.begin(), received.bytes.end()), answer.bytes);
    // The returned view points into the caller's buffer, which must therefore outlive it.
    EXPECT_EQ(received.bytes.data(), small.data());

    // A driver that reports more than it could copy: the view stops at the buffer.
    answer = {0, {0x90, 0x00}, 40};
    std::array<std::uint8_t, 8> large{};
    received = card.transmit(command, large);
    // The card reports 40 bytes against a capacity of 8, so the view is 8 long.
    EXPECT_EQ(received.bytes.size(), large.size());

    // A failure brings nothing back, whatever length came with it.
    answer = {pcsc::removedCard, {}, 5};
    received = card.transmit(command, large);
    EXPECT_EQ(received.result, pcsc::removedCard);
    // The reported 5 would fit into the 8 bytes, so cutting to the capacity alone would not empty
    // the view; the failed result has to.
    EXPECT_TRUE(received.bytes.empty());

    const std::vector<JournalEntry> sent = service.journal(PcscCall::transmit);
    ASSERT_EQ(sent.size(), 3u);
    for (const JournalEntry& entry : sent) {
        EXPECT_EQ(entry.sendPci.protocol, 2u) << "the connection's protocol, not a fixed one";
        EXPECT_EQ(entry.sendPci.pciLength, sizeof(PcscIoRequest));
        EXPECT_TRUE(entry.receivePciNull);
        EXPECT_EQ(entry.command, command);
    }
    // Each length on entry is the capacity of the buffer passed: 3, then 8 twice. Had the 40
    // reported by the second exchange been carried over, the third would show it.
    EXPECT_EQ(sent[0].lengthOnEntry, 3u);
    EXPECT_EQ(sent[1].lengthOnEntry, 8u);
    EXPECT_EQ(sent[2].lengthOnEntry, 8u) << "preset again after a long answer";
}

// The card is left as it is and disconnected before its context goes; a
// moved owner gives back nothing; nothing is given back that was not had.
TEST(PcscOwners, GiveBackOnceAndInOrder) {
    ScriptedPcsc service;
    service.add("Card", ok);
    {
        OwnedContext context{service, pcsc::scopeSystem};
        {
            OwnedCard card{context, "Card", pcsc::shareExclusive};
            ASSERT_TRUE(card);
            const OwnedCard moved = std::move(card);
            EXPECT_FALSE(card);  // a moved owner holds nothing
            // The temporary's connect fails because moved holds the card exclusively; assigning it
            // gives card the failed result and no handle.
            card = OwnedCard{context, "Card", pcsc::shareExclusive};
            EXPECT_EQ(card.result(), pcsc::sharingViolation) << "the moved-to owner still holds it";
        }
        // Taken over only after the inner block has disconnected the card; at the end of this
        // block kept releases the context and the emptied source does nothing.
        const OwnedContext kept = std::move(context);
    }
    // Two connects but one disconnect: the refused connect left nothing to give back.
    EXPECT_EQ(service.calls(), (Names{"establish", "connect", "connect", "disconnect", "release"}));
    EXPECT_EQ(service.journal(PcscCall::disconnect).at(0).disposition, pcsc::leaveCard);
    EXPECT_EQ(service.journal(PcscCall::disconnect).at(0).result, pcsc::success);
    EXPECT_EQ(service.openContexts(), 0u);

    // Drops the calls of the first half, so the last check sees only what follows.
    service.clearJournal();
    service.failEvery(PcscCall::establish, pcsc::noService);
    {
        const OwnedContext context{service, pcsc::scopeSystem};
        EXPECT_FALSE(context);
        EXPECT_EQ(context.result(), pcsc::noService);
        // Both the connect and the name query get a context that was never established, and each
        // must stop before it reaches the service.
        const OwnedCard card{context, "Card", pcsc::shareShared};
        EXPECT_FALSE(card);
        EXPECT_EQ(readerNames(context).names, Names{});
    }
    EXPECT_EQ(service.calls(), Names{"establish"}) << "no call on a context that is not there";
}

}  // namespace
}  // namespace vemra

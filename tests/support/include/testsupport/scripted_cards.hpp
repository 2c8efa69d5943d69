#pragma once
// Cards behind a scripted PC/SC table: each card answers every command through
// a function the test gives, and records the commands it was sent. The link
// code runs unchanged on top (reader search, connect, transmit, release), so
// pipeline tests see exactly what a card would see, from any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "cardlink/cardlink.hpp"

namespace vemra::test {

using Bytes = std::vector<std::uint8_t>;

struct CardAnswer {
    PcscResult result = 0;  // anything else: the exchange fails with it
    Bytes bytes;
};

class ScriptedCard {
public:
    using Script = std::function<CardAnswer(ByteView command)>;
    ScriptedCard(std::string reader, Script script) : m_reader{std::move(reader)}, m_script{std::move(script)} {}

    const std::string& reader() const { return m_reader; }
    std::vector<Bytes> commands() const {
        std::lock_guard guard{m_lock};
        return m_commands;
    }

    CardAnswer exchange(ByteView command) {
        {
            std::lock_guard guard{m_lock};
            m_commands.emplace_back(command.begin(), command.end());
        }
        m_received.notify_all();
        return m_script(command);
    }

    // Waits until the card has been sent at least `count` commands; false
    // when that did not happen within `limit`.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock guard{m_lock};
        return m_received.wait_for(guard, limit, [&] { return m_commands.size() >= count; });
    }

private:
    std::string m_reader;
    Script m_script;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_received;
    std::vector<Bytes> m_commands;
};

class ScriptedCards {
public:
    ScriptedCards() { current() = this; }
    ~ScriptedCards() { current() = nullptr; }
    ScriptedCards(const ScriptedCards&) = delete;
    ScriptedCards& operator=(const ScriptedCards&) = delete;

    // Readers are listed in the order they are added.
    ScriptedCard& add(std::string reader, ScriptedCard::Script script) {
        return m_cards.emplace_back(std::move(reader), std::move(script));
    }
    // A reader in the list whose card cannot be connected.
    void addEmptyReader(std::string reader) { m_emptyReaders.push_back(std::move(reader)); }

    // Contexts established and not yet released: the links still open.
    std::size_t openContexts() const {
        std::lock_guard guard{m_contextLock};
        return m_openContexts.size();
    }

    const PcscApi& api() const {
        static constexpr PcscApi table{establish, list, connect, transmit, cancel, release};
        return table;
    }

private:
    static ScriptedCards*& current() {
        static ScriptedCards* cards = nullptr;
        return cards;
    }
    ScriptedCard* card(PcscHandle handle) {
        long index = 1;
        for (ScriptedCard& c : m_cards)
            if (index++ == handle) return &c;
        return nullptr;
    }

    static PcscResult establish(PcscDword, const void*, const void*, PcscContext* context) {
        static long next = 0x100;
        std::lock_guard guard{current()->m_contextLock};
        *context = ++next;
        current()->m_openContexts.insert(*context);
        return 0;
    }
    static PcscResult list(PcscContext, const char*, char* readers, PcscDword* length) {
        std::string multi;
        for (const ScriptedCard& c : current()->m_cards) multi += c.reader() + '\0';
        for (const std::string& r : current()->m_emptyReaders) multi += r + '\0';
        if (multi.empty()) return static_cast<PcscResult>(0x8010002E);  // no readers available
        multi += '\0';
        std::memcpy(readers, multi.data(), std::min<std::size_t>(multi.size(), *length));
        *length = multi.size();
        return 0;
    }
    static PcscResult connect(PcscContext, const char* reader, PcscDword, PcscDword, PcscHandle* card,
                              PcscDword* protocol) {
        long index = 1;
        for (const ScriptedCard& c : current()->m_cards) {
            if (c.reader() == reader) {
                *card = index;
                *protocol = 1;
                return 0;
            }
            ++index;
        }
        return static_cast<PcscResult>(0x8010000C);  // no smart card
    }
    static PcscResult transmit(PcscHandle handle, const PcscIoRequest*, const std::uint8_t* send,
                               PcscDword sendLength, PcscIoRequest*, std::uint8_t* receive,
                               PcscDword* receiveLength) {
        ScriptedCard* c = current()->card(handle);
        if (c == nullptr) return static_cast<PcscResult>(0x80100003);  // invalid handle
        CardAnswer answer = c->exchange(ByteView{send, sendLength});
        if (answer.result != 0) return answer.result;
        if (answer.bytes.size() > *receiveLength) {
            *receiveLength = answer.bytes.size();
            return static_cast<PcscResult>(0x80100008);  // insufficient buffer
        }
        std::copy(answer.bytes.begin(), answer.bytes.end(), receive);
        *receiveLength = answer.bytes.size();
        return 0;
    }
    static PcscResult cancel(PcscContext) { return 0; }
    static PcscResult release(PcscContext context) {
        std::lock_guard guard{current()->m_contextLock};
        current()->m_openContexts.erase(context);
        return 0;
    }

    std::list<ScriptedCard> m_cards;  // stable addresses
    std::vector<std::string> m_emptyReaders;
    mutable std::mutex m_contextLock;
    std::set<PcscContext> m_openContexts;
};

}  // namespace vemra::test

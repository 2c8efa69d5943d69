// The music worker: selects the music applet, then asks for one 256-byte
// block after another and appends each valid one to the song buffer.

#include <array>
#include <utility>

#include "music/music.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

void addId(LogRecord& record) noexcept { record.addString("id", "msx"); }

// The record of a card that failed, after which the worker stops or is away.
void cardFailed(MsxJob& job, const RecordId& record) noexcept {
    LogRecord failed = beginRecord(record);
    addId(failed);
    job.cardFailed(failed.addMessage());
}

// Logs "sw" as SW1 SW2 in hex. A status byte the card did not send is left
// out: nothing beyond the received bytes is read.
void addStatusWord(LogRecord& record, ByteView received) noexcept {
    const std::size_t n = received.size();
    if (n >= 2)
        record.addFmt("sw", "{X}{X}", received[n - 2], received[n - 1]);
    else if (n == 1)
        record.addFmt("sw", "{X}", received[0]);
    else
        record.addFmt("sw", "");
}

// The music applet's SELECT, as the worker sends it before its first block
// and after its card is back.
bool selectMusicApplet(CardLink& link, MutableByteView receive) noexcept {
    Result<ByteView> selected = cardTransmit(link, musicAppletSelect, receive);
    return selected && beginsWithStatusOk(selected.value());
}

}  // namespace

SongBuffer& songBuffer() noexcept {
    // Static storage, zero from the start; its pages are touched only as the
    // song fills them.
    static SongBuffer song{};
    return song;
}

namespace {

// Appends one block after another to the song until the card fails or the
// worker is to stop. `counter` is the next block's, kept across outages so
// that the song goes on where it was.
void fillSong(MsxJob& job, SongBuffer& song, MutableByteView receive, std::uint16_t& counter) noexcept {
    while (job.awaitTurn()) {
        const auto command = musicBlockRequest(counter);
        Result<ByteView> answer = job.timed([&] { return cardTransmit(*job.link, command, receive); });
        if (!answer) {
            cardFailed(job, records::msxTransmitFailed);
            return;
        }
        const ByteView received = answer.value();

        beginRecord(records::msxBlockRequest)
            .addString("id", "msx")
            .addMessage(counter)
            .emit();
        LogRecord exchange = beginRecord(records::msxExchange);
        addStatusWord(exchange, received);
        exchange.addHex("capdu__msx", command).addHex("rapdu__msx", received).emit();

        if (!isMusicBlock(received)) {
            cardFailed(job, records::msxResponseInvalid);
            return;
        }

        ++counter;  // wraps after 65,536 blocks, stored or not
        if (song.writerIndex >= songBufferSize) continue;  // full: the block is dropped

        beginRecord(records::msxWriter)
            .addString("audio", "writer")
            .addInt("msx__length", musicBlockSize)
            .addInt("writer__index", song.writerIndex)
            .emit();
        for (std::size_t i = 0; i < musicBlockSize; ++i)
            pcmByte(song, song.writerIndex + i).store(received[i], std::memory_order_relaxed);
        songIndex(song.writerIndex).store(song.writerIndex + musicBlockSize, std::memory_order_relaxed);
    }
}

}  // namespace

void jobMsx(MsxJob& job) noexcept {
    SongBuffer& song = *job.song;
    std::array<std::uint8_t, musicAnswerSize> receive{};
    const auto select = [&] { return selectMusicApplet(*job.link, receive); };

    const bool selected = select();
    job.set(job.selectDone, 1);
    std::uint16_t counter = 0;
    if (selected) fillSong(job, song, receive, counter);
    else job.cardFailed();  // silently, as a SELECT that fails always has
    // Back from a lost card: the song goes on with the next counter, after
    // what the buffer holds.
    while (job.isRunning() && job.comeBack(addId, select)) {
        job.set(job.away, Away::inShow);
        fillSong(job, song, receive, counter);
    }
}

Status MusicWorker::start(std::string_view readerName, SongBuffer& song, Pcsc& pcsc) {
    Result<OwnedCardLink> selected = cardSelect(m_allocator, readerName, pcsc);
    if (!selected) return selected.error();
    if (!selected.value()) return Error::CardSelectFailed;
    m_job.song = &song;
    m_job.onCardLoss = m_onCardLoss;
    m_job.readerName = readerName;
    return m_worker.start<jobMsx>(m_allocator, std::move(selected).value(), m_job);
}

bool MusicWorker::reachAgainWhileHeld(const WakeCounter& wake, bool (*closeRequested)() noexcept) noexcept {
    std::array<std::uint8_t, musicAnswerSize> receive{};
    return reachAgain(
        *m_job.link, m_job.readerName, wake, [&] { return !closeRequested(); }, addId,
        [&] { return selectMusicApplet(*m_job.link, receive); });
}

void MusicWorker::waitForSelect() noexcept {
    waitUntil(m_job.wake, [&] { return m_job.selectDone.load() != 0; });
}

}  // namespace vemra

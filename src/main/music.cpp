/*
 * Streams a song from the music card into one large buffer and copies it out again for the audio
 * device. The worker selects its applet, waits for hold to be cleared and then requests numbered
 * blocks until it is stopped or an exchange fails. MusicWorker owns the link and the thread: after
 * start, the main thread calls waitForSelect before it uses the link itself, and releaseHold when
 * blocks may flow. Writer and reader each keep their own index and never look at the other's.
 */
#include "main/music.hpp"

#include <array>
#include <utility>

#include "log/log.hpp"
#include "main/applets.hpp"

namespace vemra {
namespace {

constexpr std::size_t musicResponseSize = musicBlockSize + 2;

// The status words a valid block may carry: SW1 9D and one of these as SW2.
constexpr bool acceptedSw2(std::uint8_t sw2) noexcept {
    switch (sw2) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
        case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
        case 0x20: return true;
        default: return false;
    }
}

void storeFlag(MsxJob& job, std::atomic<std::uint8_t>& flag, std::uint8_t value) noexcept {
    // The release pairs with the acquire loads in the waits: whoever sees the new value also sees
    // what was written before it. The store precedes the notify so that a woken waiter finds the
    // flag already changed.
    flag.store(value, std::memory_order_release);
    job.wake.notify();
}

// The worker's last record before it stops by itself.
void stopWithRecord(MsxJob& job, std::string_view source, std::string_view message) noexcept {
    beginRecord(Level::info).addString("@src", source).addString("id", "msx").addString("message", message).emit();
    storeFlag(job, job.running, 0);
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

}  // namespace

SongBuffer& songBuffer() noexcept {
    // Static storage, zero from the start; its pages are touched only as the
    // song fills them.
    static SongBuffer song{};
    return song;
}

void jobMsx(MsxJob& job) noexcept {
    SongBuffer& song = *job.song;
    std::array<std::uint8_t, musicResponseSize> receive{};

    Result<ByteView> selected = cardTransmit(*job.link, musicAppletSelect, receive);
    // Set before the outcome is examined, so waitForSelect returns after a failed SELECT as well
    // instead of sleeping for good.
    storeFlag(job, job.selectDone, 1);
    if (!selected || !beginsWithStatusOk(selected.value())) {
        storeFlag(job, job.running, 0);
        return;
    }

    std::uint16_t counter = 0;
    for (;;) {
        // Wakes when the main thread clears hold or running.
        waitUntil(job.wake, [&] {
            // Nothing sets hold back to 1, so once it is cleared the later turns pass without
            // sleeping and blocks are requested back to back.
            return job.running.load(std::memory_order_acquire) != 1 ||
                   job.hold.load(std::memory_order_acquire) == 0;
        });
        if (job.running.load(std::memory_order_acquire) != 1) return;

        // The block number goes out high byte first: block 258 gives A0 CF 01 02 00.
        const std::array<std::uint8_t, 5> command{0xA0, 0xCF, static_cast<std::uint8_t>(counter >> 8),
                                                  static_cast<std::uint8_t>(counter & 0xFF), 0x00};
        Result<ByteView> answer = cardTransmit(*job.link, command, receive);
        if (!answer) {
            stopWithRecord(job, "src/main:555:55 (main.jobMsx)", "Failed to transceive. Stopping...");
            return;
        }
        const ByteView received = answer.value();

        beginRecord(Level::info)
            .addString("@src", "src/main:562:51 (main.jobMsx)")
            .addString("id", "msx")
            .addFmt("message", "{}", counter)
            .emit();
        LogRecord exchange = beginRecord(Level::info);
        exchange.addString("@src", "src/main:563:51 (main.jobMsx)");
        addStatusWord(exchange, received);
        exchange.addHex("capdu__msx", command).addHex("rapdu__msx", received).emit();

        // Exactly 258 bytes are required, with the status at 256 and 257. An ending of 9D 15
        // passes; 9D 16 or 90 00 stops the worker.
        const bool valid = received.size() == musicResponseSize && received[musicBlockSize] == 0x9D &&
                           acceptedSw2(received[musicBlockSize + 1]);
        if (!valid) {
            stopWithRecord(job, "src/main:565:55 (main.jobMsx)", "Response is invalid. Stopping...");
            return;
        }

        ++counter;  // wraps after 65,536 blocks, stored or not
        // The buffer holds exactly 765,000 blocks and the index moves by whole blocks, so one test
        // before the copy is enough for all 256 bytes to fit. A full buffer does not end the
        // worker: it goes on requesting until it is stopped.
        if (song.writerIndex >= songBufferSize) continue;  // full: the block is dropped

        beginRecord(Level::info)
            .addString("@src", "src/main:574:55 (main.jobMsx)")
            .addString("audio", "writer")
            .addInt("msx__length", musicBlockSize)
            .addInt("writer__index", song.writerIndex)
            .emit();
        // Relaxed access makes each byte free of data races but sets no order between bytes, so
        // the callback may find a block half written.
        for (std::size_t i = 0; i < musicBlockSize; ++i)
            pcmByte(song, song.writerIndex + i).store(received[i], std::memory_order_relaxed);
        song.writerIndex += musicBlockSize;
    }
}

Status MusicWorker::start(std::string_view readerName, SongBuffer& song, const PcscApi& pcsc) {
    Result<CardLink*> selected = cardSelect(m_allocator, readerName, pcsc);
    if (!selected) return selected.error();
    if (selected.value() == nullptr) return Error::CardSelectFailed;

    // Both pointers must be set before the thread starts, because jobMsx dereferences them at
    // once.
    m_job.link = selected.value();
    m_job.song = &song;
    Result<WorkerThread> thread = startWorkerThread<jobMsx>(m_allocator, m_job);
    if (!thread) {
        (void)cardRelease(m_allocator, m_job.link);
        // started and stop go by the link, so a null link here leaves nothing to join or release
        // after a failed start.
        m_job.link = nullptr;
        return thread.error();
    }
    m_thread = std::move(thread).value();
    return {};
}

void MusicWorker::waitForSelect() const noexcept {
    // Needs a successful start before it: only the worker sets selectDone, and without one this
    // would not return.
    waitUntil(m_job.wake, [&] { return m_job.selectDone.load(std::memory_order_acquire) != 0; });
}

void MusicWorker::releaseHold() noexcept { storeFlag(m_job, m_job.hold, 0); }

void MusicWorker::stop() noexcept {
    // A null link means never started or already stopped, which lets the destructor call stop
    // again.
    if (m_job.link == nullptr) return;
    storeFlag(m_job, m_job.running, 0);
    m_thread.join();
    // The link stays valid until the worker has ended.
    (void)cardRelease(m_allocator, m_job.link);
    m_job.link = nullptr;
}

void audioCallback(SongBuffer& song, std::uint8_t* buffer, std::uint32_t frames) noexcept {
    // A frame is one byte here, the stream being 8-bit mono. A request that does not fit is
    // refused whole: with 100 bytes left, one for 512 copies nothing and leaves readerIndex where
    // it is.
    if (buffer == nullptr || song.readerIndex + frames > songBufferSize) return;
    for (std::uint32_t i = 0; i < frames; ++i)
        buffer[i] = pcmByte(song, song.readerIndex + i).load(std::memory_order_relaxed);
    beginRecord(Level::info)
        .addString("@src", "src/main:32:51 (main.audioCallback)")
        .addString("audio", "reader")
        .addInt("frames", frames)
        .addInt("reader__index", song.readerIndex)
        .emit();
    // Moves on whether or not the worker has filled these bytes yet; a block that arrives late is
    // not played afterwards.
    song.readerIndex += frames;
}

}  // namespace vemra

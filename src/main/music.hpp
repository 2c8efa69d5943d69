#pragma once
// The music pipeline: the music card's worker fills the song buffer block by
// block; the audio callback plays the buffer from its start on its own clock.
// Neither waits for the other.

#include <atomic>
#include <cstdint>
#include <optional>

#include "args/args.hpp"
#include "base/allocator.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/wait.hpp"
#include "cardlink/cardlink.hpp"

namespace vemra {

inline constexpr std::uint64_t songBufferSize = 195'840'000;  // a whole number of blocks, about 4 h 56 min
inline constexpr std::size_t musicBlockSize = 256;

// The song as received from the music card: zero at start, never cleared.
struct SongBuffer {
    // Written by the music worker, read by the audio callback, without a lock
    // and byte by byte (relaxed atomic access through pcmByte): the callback
    // may read bytes being written, or never written (zero).
    std::uint8_t pcm[songBufferSize];
    std::uint64_t writerIndex;  // music worker only; a multiple of 256
    std::uint64_t readerIndex;  // audio callback only
};

// The one song buffer of the process, in static storage.
SongBuffer& songBuffer() noexcept;

inline std::atomic_ref<std::uint8_t> pcmByte(SongBuffer& song, std::uint64_t index) noexcept {
    return std::atomic_ref<std::uint8_t>{song.pcm[index]};
}

// What the main thread shares with the music worker.
struct MsxJob {
    CardLink* link = nullptr;  // main thread, before the worker starts
    SongBuffer* song = nullptr;  // main thread, before the worker starts
    // 1 = keep working. Main thread: 1 at creation, 0 to stop; worker: 0 when
    // it stops by itself. Read by the worker before every block request.
    std::atomic<std::uint8_t> running{1};
    // Non-zero = request no blocks yet. Main thread: 1 at creation, 0 once the
    // audio stream is set up. Read by the worker.
    std::atomic<std::uint8_t> hold{1};
    // Worker: 1 once its SELECT is over, whatever its outcome. The sample
    // upload shares the link and waits for it before its first exchange.
    std::atomic<std::uint8_t> selectDone{0};
    // Bumped and notified after every store to the flags above, so waiters
    // sleep instead of polling.
    WakeCounter wake;
};

// The music worker's thread body.
void jobMsx(MsxJob& job) noexcept;

// The music card's job, link and thread, from the music start-up to its stop.
class MusicWorker {
public:
    explicit MusicWorker(Allocator& allocator) noexcept : m_allocator{allocator} {}
    ~MusicWorker() { stop(); }
    MusicWorker(const MusicWorker&) = delete;
    MusicWorker& operator=(const MusicWorker&) = delete;

    // Connects the music card and starts its worker, held. A reader that is
    // not found is CardSelectFailed; any other failure keeps its own name.
    Status start(std::string_view readerName, SongBuffer& song, const PcscApi& pcsc = systemPcsc());

    // Waits until the worker's SELECT is over, so the link is free for the
    // sample upload.
    void waitForSelect() const noexcept;

    // Lets the worker fill the song buffer.
    void releaseHold() noexcept;

    // Clears running, joins the worker, releases the card. Safe to call more
    // than once.
    void stop() noexcept;

    bool started() const noexcept { return m_job.link != nullptr; }
    CardLink& link() noexcept { return *m_job.link; }
    const MsxJob& job() const noexcept { return m_job; }

private:
    Allocator& m_allocator;
    MsxJob m_job;
    WorkerThread m_thread;
};

// Copies `frames` bytes of the song to `buffer` from readerIndex on and logs
// the read; refuses a null buffer or a read past the end, silently.
void audioCallback(SongBuffer& song, std::uint8_t* buffer, std::uint32_t frames) noexcept;

}  // namespace vemra

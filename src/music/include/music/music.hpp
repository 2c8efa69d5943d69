#pragma once
// The music pipeline: the music card's worker fills the song buffer block by
// block; the audio callback plays the buffer from its start on its own clock,
// and neither waits for the other. With --card-msx-init the five samples are
// uploaded to the card first.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "args/args.hpp"
#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cardlink/cardlink.hpp"
#include "platform/audio.hpp"
#include "protocol/music_applet.hpp"
#include "worker/worker.hpp"

namespace vemra {

// --- The song buffer ---------------------------------------------------------

// The song as received from the music card: zero at start, never cleared.
struct SongBuffer {
    // Written by the music worker, read by the audio callback, without a lock
    // and byte by byte (relaxed atomic access through pcmByte): the callback
    // may read bytes being written, or never written (zero).
    std::uint8_t pcm[songBufferSize];
    // Each written by one thread alone (through songIndex, so that the
    // overlay may read it from the main thread): writerIndex by the music
    // worker, a multiple of 256; readerIndex by the audio callback.
    std::uint64_t writerIndex;
    std::uint64_t readerIndex;
};

// The one song buffer of the process, in static storage.
SongBuffer& songBuffer() noexcept;

inline std::atomic_ref<std::uint64_t> songIndex(std::uint64_t& index) noexcept {
    return std::atomic_ref<std::uint64_t>{index};
}

inline std::atomic_ref<std::uint8_t> pcmByte(SongBuffer& song, std::uint64_t index) noexcept {
    return std::atomic_ref<std::uint8_t>{song.pcm[index]};
}

// --- The music worker --------------------------------------------------------

// What the main thread shares with the music worker, beyond its control
// flags. Flags are stored with set().
struct MsxJob : WorkerControl {
    SongBuffer* song = nullptr;  // main thread, before the worker starts
    // Worker: 1 once its SELECT is over, whatever its outcome. The sample
    // upload shares the link and waits for it before its first exchange.
    std::atomic<std::uint8_t> selectDone{0};
};

// The music worker's thread body.
void jobMsx(MsxJob& job) noexcept;

// The music card's job, link and thread, from the music start-up to its stop.
class MusicWorker {
public:
    explicit MusicWorker(Allocator& allocator, CardLoss onCardLoss = CardLoss::stop) noexcept
        : m_allocator{allocator}, m_onCardLoss{onCardLoss} {}
    ~MusicWorker() { stop(); }
    MusicWorker(const MusicWorker&) = delete;
    MusicWorker& operator=(const MusicWorker&) = delete;

    // Connects the music card and starts its worker, held. A reader that is
    // not found is CardSelectFailed; any other failure keeps its own name.
    // `readerName` must outlive the worker.
    Status start(std::string_view readerName, SongBuffer& song, Pcsc& pcsc = systemPcsc());

    // Waits until the worker's SELECT is over, so the link is free for the
    // sample upload.
    void waitForSelect() noexcept;

    // Whether a card that fails is reached again (CardLoss::reconnect).
    bool reconnects() const noexcept { return m_onCardLoss == CardLoss::reconnect; }

    // Main thread, while the worker is held, for a worker that reconnects:
    // the card failed during the sample upload, and is reached again as the
    // worker reaches it (reachAgain: every second, the same records,
    // id=msx), sleeping on `wake` between two tries, until
    // `closeRequested()`. True when the card is back.
    bool reachAgainWhileHeld(const WakeCounter& wake, bool (*closeRequested)() noexcept) noexcept;

    // Lets the worker fill the song buffer.
    void releaseHold() noexcept { m_job.set(m_job.hold, 0); }

    // Clears running, joins the worker, releases the card (into `released`,
    // when given). Safe to call more than once.
    void stop() noexcept { m_worker.stop(); }
    void stop(ReleaseReport& released) noexcept { m_worker.stop(released); }

    CardLink& link() noexcept { return *m_job.link; }
    const MsxJob& job() const noexcept { return m_job; }

    // Main thread: the song's lead and the card's state for the rehearsal
    // overlay, as they are now.
    MusicFigures figures() const noexcept;

private:
    Allocator& m_allocator;
    CardLoss m_onCardLoss;
    MsxJob m_job;
    CardWorker m_worker;
};

// --- Playback ----------------------------------------------------------------

// Copies `frames` bytes of the song to `buffer` from readerIndex on and logs
// the read; refuses a null buffer or a read past the end, silently.
void audioCallback(SongBuffer& song, std::uint8_t* buffer, std::uint32_t frames) noexcept;

// How far the song is written ahead of what is played, in seconds (negative:
// playback has overtaken the card). Safe from any thread.
double songLeadSeconds(SongBuffer& song) noexcept;

// Sets up the 11,025 Hz, 8-bit, mono stream fed from `song` by
// audioCallback. When the device is not available the program runs without
// sound: one WARN record says why, and the result is empty.
std::optional<AudioDevice> audioInit(SongBuffer& song) noexcept;

// Starts playing `audio`, when there is a stream. A device that does not
// open leaves the program without sound, with one WARN record saying why.
void playSong(std::optional<AudioDevice>& audio) noexcept;

// --- The sample upload -------------------------------------------------------

// Reads, checks and uploads samples 1 to 5 over `link`. `beforeFirstExchange`
// runs once, right before the first card exchange: the music worker shares
// the link and must be done with its own exchange by then. When the card
// fails during the upload (an exchange, or an answer refused),
// `reachedAgain()` is asked, when given: true, the card is back and the
// upload starts over from sample 1; false, the upload ends with the failure.
Status msxInit(Allocator& allocator, const Options& options, CardLink& link,
               const std::function<void()>& beforeFirstExchange, const std::function<bool()>& reachedAgain = {});

// Selects the music applet and uploads sample `n` (1 to 5), 39,168 bytes.
// Errors: the exchange's own (CardContextInvalid, CardNotPresent, SCardFailed,
// ResponseInvalid), SelectFailed, LoadFailed.
Status msxLoad(CardLink& link, std::uint8_t n, ByteView sample);

}  // namespace vemra

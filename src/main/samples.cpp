/*
 * Uploads five sample files to the music card. msxInit checks that the options are present, reads
 * every file into one shared region and checks the sizes, so that bad input is reported before the
 * card is touched. Only then does it call beforeFirstExchange and hand each sample to msxLoad,
 * which selects the applet and sends the sample's two parts in alternating chunks. The first
 * failure ends the whole upload and is returned to the caller.
 */
#include "main/samples.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/file_error.hpp"
#include "log/log.hpp"
#include "main/applets.hpp"
#include "main/usage.hpp"

namespace vemra {
namespace {

constexpr std::size_t sampleCount = 5;

struct SampleSources {
    std::string_view missing;   // ERROR "@src" when the option is absent
    std::string_view sizeWrong; // ERROR "@src" when the size is not sampleSize
};
// Row i belongs to sample i + 1, as sample 0 is not uploaded.
constexpr std::array<SampleSources, sampleCount> sampleSources{{
    {"src/main:114:58 (main.main)", "src/main:151:58 (main.main)"},
    {"src/main:119:58 (main.main)", "src/main:155:58 (main.main)"},
    {"src/main:124:58 (main.main)", "src/main:159:58 (main.main)"},
    {"src/main:129:58 (main.main)", "src/main:163:58 (main.main)"},
    {"src/main:134:58 (main.main)", "src/main:167:58 (main.main)"},
}};

// A status byte the card did not send is logged as an empty value: nothing
// beyond the received bytes is ever read.
void addStatusByte(LogRecord& record, std::string_view key, ByteView answer, std::size_t index) {
    if (index < answer.size())
        record.addFmt(key, "{X}", answer[index]);
    else
        record.addFmt(key, "");
}

// One of a sample's two parts: the instruction that loads it, how far it has been sent, and the
// texts for its log records. The bytes are only viewed, so the sample must stay in memory until
// the upload is over.
struct ChunkPart {
    std::uint8_t instruction;
    ByteView bytes;
    std::size_t position = 0;
    std::string_view loadingSource, loadingMessage, offsetKey, lengthKey;
    std::string_view failedSource, failedMessage;
};

// Sends the next chunk of `part`. Success also when nothing was left.
Status sendNextChunk(CardLink& link, ChunkPart& part) {
    // The parts may differ in length; the one that finishes first costs no further exchanges while
    // the other goes on.
    if (part.position >= part.bytes.size()) return {};
    const std::size_t offset = part.position;
    const std::size_t length = std::min(sampleChunkLimit, part.bytes.size() - offset);

    std::array<std::uint8_t, 5 + sampleChunkLimit> command{};
    // The offset counts from the start of this part, not of the sample, and goes out high byte
    // first: 600 becomes 02 58. Two bytes limit it to 65,535, and the single length byte limits a
    // chunk to 255.
    command[0] = 0xA0;
    command[1] = part.instruction;
    command[2] = static_cast<std::uint8_t>(offset >> 8);
    command[3] = static_cast<std::uint8_t>(offset & 0xFF);
    command[4] = static_cast<std::uint8_t>(length);
    std::memcpy(command.data() + 5, part.bytes.data() + offset, length);
    // Cuts off the unused tail of the command when the last chunk is shorter than the limit.
    const ByteView sent{command.data(), 5 + length};

    beginRecord(Level::info)
        .addString("@src", part.loadingSource)
        .addString("message", part.loadingMessage)
        .addInt(part.offsetKey, offset)
        .addInt(part.lengthKey, length)
        .emit();
    std::array<std::uint8_t, 2> answerBuffer{};
    Result<ByteView> answer = cardTransmit(link, sent, answerBuffer);
    // Advances before the outcome is known. A failed chunk is not sent again, since msxLoad gives
    // up on any error.
    part.position += length;
    if (!answer) return answer.error();

    const ByteView received = answer.value();
    if (received.size() == 2 && received[0] == 0x90 && received[1] == 0x00) return {};
    LogRecord failure = beginRecord(Level::error);
    failure.addString("@src", part.failedSource).addString("message", part.failedMessage);
    // The indices count from the end: a lone byte is logged as sw1 with sw0 empty, and with no
    // bytes at all both indices lie past the end.
    const std::size_t size = received.size();
    // The last two received bytes; a missing one is logged empty.
    addStatusByte(failure, "sw0", received, size >= 2 ? size - 2 : size);
    addStatusByte(failure, "sw1", received, size >= 1 ? size - 1 : size);
    failure.addHex("capdu", sent).addHex("rapdu", received).emit();
    return Error::LoadFailed;
}

// The sample buffers, one region for all five, from the general allocator.
class SampleRegion {
public:
    // A failed allocation leaves a null pointer, so valid must be asked before slot is used.
    explicit SampleRegion(Allocator& allocator) noexcept
        : m_allocator{allocator}, m_bytes{static_cast<std::uint8_t*>(allocator.allocate(regionSize, 16))} {}
    SampleRegion(const SampleRegion&) = delete;
    SampleRegion& operator=(const SampleRegion&) = delete;
    ~SampleRegion() { m_allocator.deallocate(m_bytes, regionSize, 16); }

    bool valid() const noexcept { return m_bytes != nullptr; }
    MutableByteView slot(std::size_t index) noexcept { return {m_bytes + index * slotSize, slotSize}; }

private:
    static constexpr std::size_t slotSize = sampleFileLimit + 1;  // one more byte tells "too big"
    static constexpr std::size_t regionSize = slotSize * sampleCount;
    Allocator& m_allocator;
    std::uint8_t* m_bytes;
};

}  // namespace

// Reads until the end of the file or one byte past the limit, so the buffer must hold limit + 1
// bytes. With a limit of 10, a file of 10 bytes returns 10, while a longer one stops at 11 and
// gives FileTooBig.
Result<std::size_t> readWholeFile(const char* path, MutableByteView buffer, std::size_t limit) {
    int fd;
    // A signal can interrupt open before it has done anything, so EINTR just means another try.
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return openErrorName(errno);

    std::size_t size = 0;
    Error failure = Error::Unexpected;
    bool failed = false;
    while (size <= limit) {
        // At least one byte is requested on every turn, so a result of 0 can only mean the end of
        // the file. Short reads are collected by moving size forward.
        const ssize_t n = ::read(fd, buffer.data() + size, limit + 1 - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            // The error is chosen before close, which may change errno. A directory can be opened
            // for reading and is found out only here, through EISDIR.
            failure = errno == EISDIR ? Error::IsDir : errno == EIO ? Error::InputOutput : Error::Unexpected;
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return failure;
    if (size > limit) return Error::FileTooBig;
    return size;
}

// The sample number is part of both instructions: sample 3 loads with A3 and B3. The sample must
// hold at least samplePartASize bytes, or splitting it below is undefined.
Status msxLoad(CardLink& link, std::uint8_t n, ByteView sample) {
    const std::uint8_t loadA = static_cast<std::uint8_t>(0xA0 + n);
    const std::uint8_t loadB = static_cast<std::uint8_t>(0xB0 + n);
    beginRecord(Level::info)
        .addString("@src", "src/main:599:47 (main.msxLoad)")
        .addString("message", "Sample Loading")
        .addInt("sample__index", n)
        .addFmt("ins__load_a", "{X}", loadA)
        .addFmt("ins__load_b", "{X}", loadB)
        .emit();

    std::array<std::uint8_t, 2> answerBuffer{};
    Result<ByteView> selected = cardTransmit(link, musicAppletSelect, answerBuffer);
    if (!selected) return selected.error();
    const ByteView received = selected.value();
    if (received.size() < 2 || received[0] != 0x90 || received[1] != 0x00) {
        LogRecord failure = beginRecord(Level::info);
        failure.addString("@src", "src/main:607:51 (main.msxLoad)").addString("message", "Select failed");
        // Counted from the front, unlike in sendNextChunk: a lone byte is logged here as sw0.
        addStatusByte(failure, "sw0", received, 0);
        addStatusByte(failure, "sw1", received, 1);
        failure.addHex("capdu", musicAppletSelect).addHex("rapdu", received).emit();
        return Error::SelectFailed;
    }

    ChunkPart partA{loadA, sample.first(samplePartASize), 0,
                    "src/main:649:55 (main.msxLoad)", "Sample Loading A",
                    "sample_a__chunk__offset", "sample_a__chunk__length",
                    "src/main:660:54 (main.msxLoad)", "Load A failed"};
    ChunkPart partB{loadB, sample.subspan(samplePartASize), 0,
                    "src/main:681:55 (main.msxLoad)", "Sample Loading B",
                    "sample_b__chunk__offset", "sample_b__chunk__length",
                    "src/main:692:54 (main.msxLoad)", "Load B failed"};
    // Sends A, B, A, B and so on, until both parts are through; an error leaves the remaining
    // chunks unsent.
    while (partA.position < partA.bytes.size() || partB.position < partB.bytes.size()) {
        if (Status sent = sendNextChunk(link, partA); !sent) return sent;
        if (Status sent = sendNextChunk(link, partB); !sent) return sent;
    }
    return {};
}

// The callback must not be empty, as calling an empty std::function throws. It runs only when all
// files have passed their checks.
Status msxInit(Allocator& allocator, const Options& options, CardLink& link,
               const std::function<void()>& beforeFirstExchange) {
    if (!options.sample[0]) {
        beginRecord(Level::warn)
            .addString("@src", "src/main:111:59 (main.main)")
            .addString("message", "Sample 0 is not used!")
            .emit();
    }
    for (std::size_t i = 0; i < sampleCount; ++i) {
        if (options.sample[i + 1]) continue;
        beginRecord(Level::error)
            .addString("@src", sampleSources[i].missing)
            .addFmt("message", "Sample {} missing when requesting MSX card init.", i + 1)
            .emit();
        usage(options.programName);
        return Error::ArgMissing;
    }

    // Holds all five samples until this function returns, which covers the whole upload.
    SampleRegion samples{allocator};
    if (!samples.valid()) return Error::OutOfMemory;
    std::array<std::size_t, sampleCount> sizes{};
    for (std::size_t i = 0; i < sampleCount; ++i) {
        // The path is passed to open(2) as a C string; the options hold views.
        const std::string_view path = *options.sample[i + 1];
        char terminated[4096];
        // One byte is kept for the terminator, so the longest accepted path has 4,095 bytes.
        if (path.size() >= sizeof terminated) return Error::NameTooLong;
        std::memcpy(terminated, path.data(), path.size());
        terminated[path.size()] = '\0';
        Result<std::size_t> read = readWholeFile(terminated, samples.slot(i), sampleFileLimit);
        if (!read) return read.error();
        sizes[i] = read.value();
    }
    // A separate pass, after all files have been read: an unreadable sample 5 is therefore
    // reported ahead of a wrong size in sample 1.
    for (std::size_t i = 0; i < sampleCount; ++i) {
        if (sizes[i] == sampleSize) continue;
        beginRecord(Level::error)
            .addString("@src", sampleSources[i].sizeWrong)
            .addFmt("message", "Sample {} size invalud.", i + 1)
            .addInt("expected", sampleSize)
            .addInt("actual", sizes[i])
            .emit();
        return Error::SampleLengthMismatch;
    }

    // The last step before the link is used, and so the place to wait until the worker's own
    // SELECT is over.
    beforeFirstExchange();
    for (std::size_t i = 0; i < sampleCount; ++i) {
        // The slot is larger than the sample; the size check above guarantees that exactly these
        // bytes came from the file.
        const ByteView sample{samples.slot(i).data(), sampleSize};
        if (Status loaded = msxLoad(link, static_cast<std::uint8_t>(i + 1), sample); !loaded) return loaded;
    }
    return {};
}

}  // namespace vemra

// The sample upload: with --card-msx-init the five sample files are read,
// checked and uploaded to the music card before playback starts.

#include <algorithm>
#include <array>

#include "args/args.hpp"
#include "base/file.hpp"
#include "music/music.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

// A status byte the card did not send is logged as an empty value: nothing
// beyond the received bytes is ever read.
void addStatusByte(LogRecord& record, std::string_view key, ByteView answer, std::size_t index) {
    if (index < answer.size())
        record.addFmt(key, "{X}", answer[index]);
    else
        record.addFmt(key, "");
}

struct ChunkPart {
    std::uint8_t instruction;
    ByteView bytes;
    std::size_t position = 0;
    const RecordId& loading;  // before every chunk
    std::string_view offsetKey, lengthKey;
    const RecordId& failed;   // a chunk refused
};

// Sends the next chunk of `part`. Success also when nothing was left.
Status sendNextChunk(CardLink& link, ChunkPart& part) {
    if (part.position >= part.bytes.size()) return {};
    const std::size_t offset = part.position;
    const std::size_t length = std::min(sampleChunkLimit, part.bytes.size() - offset);

    const SampleChunkCommand command = sampleChunkCommand(part.instruction, offset, part.bytes.subspan(offset, length));
    const ByteView sent = command.view();

    beginRecord(part.loading)
        .addMessage()
        .addInt(part.offsetKey, offset)
        .addInt(part.lengthKey, length)
        .emit();
    std::array<std::uint8_t, 2> answerBuffer{};
    Result<ByteView> answer = cardTransmit(link, sent, answerBuffer);
    part.position += length;
    if (!answer) return answer.error();

    const ByteView received = answer.value();
    if (isStatusOk(received)) return {};
    LogRecord failure = beginRecord(part.failed);
    failure.addMessage();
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
    explicit SampleRegion(Allocator& allocator) noexcept : m_bytes{allocateBytes(allocator, regionSize)} {}

    bool valid() const noexcept { return static_cast<bool>(m_bytes); }
    MutableByteView slot(std::size_t index) noexcept {
        return {reinterpret_cast<std::uint8_t*>(m_bytes.get()) + index * slotSize, slotSize};
    }

private:
    static constexpr std::size_t slotSize = sampleFileLimit + 1;  // one more byte tells "too big"
    static constexpr std::size_t regionSize = slotSize * sampleCount;
    Allocation m_bytes;
};

}  // namespace

Status msxLoad(CardLink& link, std::uint8_t n, ByteView sample) {
    const std::uint8_t loadA = sampleLoadA(n);
    const std::uint8_t loadB = sampleLoadB(n);
    beginRecord(records::sampleLoading)
        .addMessage()
        .addInt("sample__index", n)
        .addFmt("ins__load_a", "{X}", loadA)
        .addFmt("ins__load_b", "{X}", loadB)
        .emit();

    std::array<std::uint8_t, 2> answerBuffer{};
    Result<ByteView> selected = cardTransmit(link, musicAppletSelect, answerBuffer);
    if (!selected) return selected.error();
    const ByteView received = selected.value();
    if (!beginsWithStatusOk(received)) {
        LogRecord failure = beginRecord(records::sampleSelectFailed);
        failure.addMessage();
        addStatusByte(failure, "sw0", received, 0);
        addStatusByte(failure, "sw1", received, 1);
        failure.addHex("capdu", musicAppletSelect).addHex("rapdu", received).emit();
        return Error::SelectFailed;
    }

    ChunkPart partA{loadA, sample.first(samplePartASize), 0, records::sampleChunkA,
                    "sample_a__chunk__offset", "sample_a__chunk__length", records::sampleLoadAFailed};
    ChunkPart partB{loadB, sample.subspan(samplePartASize), 0, records::sampleChunkB,
                    "sample_b__chunk__offset", "sample_b__chunk__length", records::sampleLoadBFailed};
    while (partA.position < partA.bytes.size() || partB.position < partB.bytes.size()) {
        if (Status sent = sendNextChunk(link, partA); !sent) return sent;
        if (Status sent = sendNextChunk(link, partB); !sent) return sent;
    }
    return {};
}

Status msxInit(Allocator& allocator, const Options& options, CardLink& link,
               const std::function<void()>& beforeFirstExchange, const std::function<bool()>& reachedAgain) {
    if (!options.sample[0]) {
        beginRecord(records::sampleZeroUnused).addMessage().emit();
    }
    for (std::size_t i = 0; i < sampleCount; ++i) {
        if (options.sample[i + 1]) continue;
        beginRecord(records::sampleMissing[i]).addMessage(i + 1).emit();
        usage(options.programName);
        return Error::ArgMissing;
    }

    SampleRegion samples{allocator};
    if (!samples.valid()) return Error::OutOfMemory;
    std::array<std::size_t, sampleCount> sizes{};
    for (std::size_t i = 0; i < sampleCount; ++i) {
        const std::string_view path = *options.sample[i + 1];
        Result<std::size_t> read = readWholeFile(path, samples.slot(i), sampleFileLimit);
        if (!read) {
            // A FIFO or device is easy to pass by mistake (a shell's <(...)
            // among them), and the error name alone does not say which
            // option it was.
            if (read.error() == Error::NotRegularFile) {
                beginRecord(records::sampleNotRegularFile)
                    .addMessage(i + 1)
                    .addString("path", path)
                    .emit();
            }
            return read.error();
        }
        sizes[i] = read.value();
    }
    for (std::size_t i = 0; i < sampleCount; ++i) {
        if (sizes[i] == sampleSize) continue;
        beginRecord(records::sampleSizeInvalid[i])
            .addMessage(i + 1)
            .addInt("expected", sampleSize)
            .addInt("actual", sizes[i])
            .emit();
        return Error::SampleLengthMismatch;
    }

    beforeFirstExchange();
    const auto uploadAll = [&]() -> Status {
        for (std::size_t i = 0; i < sampleCount; ++i) {
            const ByteView sample{samples.slot(i).data(), sampleSize};
            if (Status loaded = msxLoad(link, static_cast<std::uint8_t>(i + 1), sample); !loaded) return loaded;
        }
        return {};
    };
    // A card reached again gets every sample again, from the first: after a
    // knock (a reset, a card pulled and pushed back, a restarted pcscd) the
    // applet's state is unknown, and nothing says which samples it kept or
    // what became of the one cut off half-way.
    for (;;) {
        const Status uploaded = uploadAll();
        if (uploaded || !reachedAgain || !reachedAgain()) return uploaded;
    }
}

}  // namespace vemra

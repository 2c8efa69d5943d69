// Card answers of any length and content through both card workers, the
// graphics worker and the music worker, each on its own thread as in the
// player, over a scripted PC/SC service whose card answers from the fuzz input
// (and may report any length, as a faulty driver could). Beside the worker,
// the target works out from the card protocols what must happen, and checks:
// - the commands the card receives, in order;
// - every record the worker writes, field by field (read back from JSON lines);
// - graphics: each hand-over carries exactly the 254 bytes the card sent, and
//   nothing is handed over that is not 252 cells and 90 00;
// - music: each valid block lands in the song at the writer index, nothing
//   is written anywhere else or past the song's end, and a full song drops blocks;
// - the worker stops, and only, at the first failed exchange or wrong answer.
// When the script runs out the card is gone (SCardTransmit: no smart card),
// so every run ends with the worker stopping by itself.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "graphics/graphics.hpp"
#include "music/music.hpp"
#include "records/records.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra::fuzz {
namespace {

// Beside this file's own: the decoded records' descriptions.
using fuzz::describe;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t gfxCapacity = graphicsAnswerSize;
constexpr std::size_t msxCapacity = musicAnswerSize;
constexpr auto workerDeadline = 20s;  // far beyond any exchange here: only a hung worker reaches it

using Answer = test::CardAnswer;

// The one card, in reader "Fuzz" behind the tests' scripted PC/SC service: it
// answers from `answers` in order, through a driver that may report any
// length; once they have run out the card is gone. The worker's thread is
// its only caller.
struct FuzzCard {
    std::deque<Answer> answers;
    test::ScriptedPcsc cards;
    test::ScriptedCard& card = cards.add("Fuzz", [this](ByteView) {
        if (answers.empty()) return Answer{pcsc::noSmartcard, {}, std::nullopt};  // pulled out
        Answer answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    });

    Pcsc& door() { return cards; }
    std::vector<Bytes> commands() const { return card.commands(); }
};

// --- What the card protocols say ---------------------------------------------

// One exchange as the worker sees it: its receive buffer is zero at start,
// never cleared, and each answer is copied over its start; the answer is the
// reported length of it, or nothing when the exchange failed. Once the
// script has run out the card is gone.
struct ModelCard {
    std::deque<Answer> answers;
    Bytes buffer;

    std::optional<Bytes> transmit() {
        if (answers.empty()) return std::nullopt;
        const Answer answer = std::move(answers.front());
        answers.pop_front();
        std::copy_n(answer.bytes.begin(), std::min(answer.bytes.size(), buffer.size()), buffer.begin());
        const std::size_t length = answer.reportedLength.value_or(answer.bytes.size());
        if (answer.result != 0 || length > buffer.size()) return std::nullopt;
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    }
};

bool selected(const std::optional<Bytes>& received) {
    return received && received->size() >= 2 && (*received)[0] == 0x90 && (*received)[1] == 0x00;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out += "0123456789ABCDEF"[byte >> 4];
        out += "0123456789ABCDEF"[byte & 0xF];
    }
    return out;
}

struct Expected {
    std::vector<Bytes> commands;
    std::vector<std::vector<DecodedField>> records;
    std::vector<Bytes> handOvers;                       // graphics: each block handed over
    std::vector<std::pair<std::uint64_t, Bytes>> stored;  // music: where each block lands
    std::uint64_t writerIndex = 0;
};

DecodedField text(std::string key, std::string value) { return {std::move(key), std::move(value), Form::quoted}; }
DecodedField number(std::string key, std::uint64_t value) { return {std::move(key), std::to_string(value), Form::bare}; }
DecodedField src(const RecordId& record) { return text("@src", std::string{record.src}); }

struct HalfFrameAssignment {
    std::uint16_t frame = 0;
    std::uint8_t half = 0;
};

// The graphics applet: SELECT, then for each assignment A0 B0|B1 P1 P2 FC,
// answered by 252 cells and 90 00.
Expected expectGraphics(std::deque<Answer> answers, const std::vector<HalfFrameAssignment>& assignments) {
    Expected out;
    ModelCard card{std::move(answers), Bytes(gfxCapacity, 0)};
    out.commands.emplace_back(graphicsAppletSelect.begin(), graphicsAppletSelect.end());
    if (!selected(card.transmit())) return out;
    for (std::size_t turn = 0;; ++turn) {
        const HalfFrameAssignment assigned = assignments[turn];
        const Bytes command{0xA0, static_cast<std::uint8_t>(0xB0 + assigned.half),
                            static_cast<std::uint8_t>(assigned.frame >> 8),
                            static_cast<std::uint8_t>(assigned.frame & 0xFF), 0xFC};
        out.commands.push_back(command);
        const std::optional<Bytes> received = card.transmit();
        if (!received) {
            out.records.push_back({src(records::gfxTransmitFailed), number("id", 0),
                                   text("message", std::string{records::gfxTransmitFailed.message})});
            return out;
        }
        out.records.push_back({src(records::gfxBlockRequest), number("id", 0),
                               text("frame", std::to_string(assigned.frame) + ":" + std::to_string(assigned.half))});
        out.records.push_back({src(records::gfxExchange), text("capdu__scanline", hex(command)),
                               text("rapdu__scanline", hex(*received))});
        const bool valid = received->size() == gfxCapacity && (*received)[252] == 0x90 && (*received)[253] == 0x00;
        if (!valid) {
            out.records.push_back({src(records::gfxResponseInvalid), number("id", 0),
                                   text("message", std::string{records::gfxResponseInvalid.message})});
            return out;
        }
        out.handOvers.push_back(*received);
    }
}

bool acceptedSw2(std::uint8_t sw2) {
    return sw2 <= 0x05 || (sw2 >= 0x10 && sw2 <= 0x15) || sw2 == 0x20;
}

// The music applet: SELECT, then A0 CF P1 P2 00 with a counter from 0,
// answered by 256 PCM bytes and 9D xx with xx of the accepted set; blocks
// are appended to the song until it is full, then dropped.
Expected expectMusic(std::deque<Answer> answers, std::uint64_t writerIndex) {
    Expected out;
    ModelCard card{std::move(answers), Bytes(msxCapacity, 0)};
    out.commands.emplace_back(musicAppletSelect.begin(), musicAppletSelect.end());
    out.writerIndex = writerIndex;
    if (!selected(card.transmit())) return out;
    for (std::uint16_t counter = 0;; ++counter) {
        const Bytes command{0xA0, 0xCF, static_cast<std::uint8_t>(counter >> 8),
                            static_cast<std::uint8_t>(counter & 0xFF), 0x00};
        out.commands.push_back(command);
        const std::optional<Bytes> received = card.transmit();
        if (!received) {
            out.records.push_back({src(records::msxTransmitFailed), text("id", "msx"),
                                   text("message", std::string{records::msxTransmitFailed.message})});
            return out;
        }
        const Bytes& r = *received;
        // The status word as far as the card sent one: both bytes, the one byte, or nothing.
        const Bytes statusWord(r.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(r.size(), 2)), r.end());
        out.records.push_back({src(records::msxBlockRequest), text("id", "msx"), text("message", std::to_string(counter))});
        out.records.push_back({src(records::msxExchange), text("sw", hex(statusWord)), text("capdu__msx", hex(command)),
                               text("rapdu__msx", hex(r))});
        const bool valid = r.size() == msxCapacity && r[256] == 0x9D && acceptedSw2(r[257]);
        if (!valid) {
            out.records.push_back({src(records::msxResponseInvalid), text("id", "msx"),
                                   text("message", std::string{records::msxResponseInvalid.message})});
            return out;
        }
        if (out.writerIndex >= songBufferSize) continue;
        out.records.push_back({src(records::msxWriter), text("audio", "writer"), number("msx__length", musicBlockSize),
                               number("writer__index", out.writerIndex)});
        out.stored.emplace_back(out.writerIndex, Bytes(r.begin(), r.begin() + musicBlockSize));
        out.writerIndex += musicBlockSize;
    }
}

// --- Reading the fuzz input ---------------------------------------------------

Answer makeAnswer(FuzzedDataProvider& data, std::size_t cells, std::uint8_t sw1Ok) {
    Answer answer;
    switch (data.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            constexpr PcscResult failures[] = {pcsc::noSmartcard, pcsc::removedCard, pcsc::noService,
                                               pcsc::insufficientBuffer, pcsc::notTransacted};
            answer.result = data.PickValueInArray(failures);
            break;
        }
        case 1:  // a driver reporting a length of its own
            answer.bytes = data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 300));
            answer.reportedLength = data.ConsumeIntegralInRange<PcscDword>(0, 600);
            break;
        case 2:
        case 3:
            answer.bytes = data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 300));
            break;
        default: {
            // The shape of a good answer, with a status word that is mostly right.
            answer.bytes = data.ConsumeBytes<std::uint8_t>(cells);
            answer.bytes.resize(cells);
            if (data.ConsumeIntegralInRange<int>(0, 3) == 0) {
                answer.bytes.push_back(data.ConsumeIntegral<std::uint8_t>());
                answer.bytes.push_back(data.ConsumeIntegral<std::uint8_t>());
            } else if (sw1Ok == 0x90) {
                answer.bytes.insert(answer.bytes.end(), {0x90, 0x00});
            } else {
                constexpr std::uint8_t accepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10,
                                                     0x11, 0x12, 0x13, 0x14, 0x15, 0x20};
                answer.bytes.insert(answer.bytes.end(), {sw1Ok, data.PickValueInArray(accepted)});
            }
            break;
        }
    }
    if (!answer.reportedLength) answer.reportedLength = static_cast<PcscDword>(answer.bytes.size());
    return answer;
}

Answer makeSelectAnswer(FuzzedDataProvider& data) {
    if (data.ConsumeIntegralInRange<int>(0, 7) != 0) return {0, {0x90, 0x00}, 2};
    return makeAnswer(data, 0, 0x90);
}

std::string describe(const std::vector<Bytes>& commands) {
    std::string out;
    for (const Bytes& command : commands) out += " " + hex(command);
    return out;
}

// The worker's own records, in the order it wrote them.
std::vector<std::vector<DecodedField>> workerRecords(std::string_view routine) {
    const std::string output = fuzzLog().tearDown();
    const DecodedLog log = decodeLog(Encoding::json, std::nullopt, output);
    check(log.error.empty(), "every line is well formed", [&] { return log.error; });
    std::vector<std::vector<DecodedField>> records;
    for (const DecodedLine& line : log.lines) {
        check(line.level == "INFO", "the workers write INFO records");
        if (!line.fields.empty() && line.fields[0].value.ends_with(routine)) records.push_back(line.fields);
    }
    return records;
}

void runGraphics(FuzzedDataProvider& data, FuzzCard& card) {
    card.answers.push_back(makeSelectAnswer(data));
    std::vector<HalfFrameAssignment> assignments;
    while (data.remaining_bytes() > 0) {
        assignments.push_back({data.ConsumeIntegral<std::uint16_t>(), static_cast<std::uint8_t>(data.ConsumeBool())});
        card.answers.push_back(makeAnswer(data, graphicsCellCount, 0x90));
    }
    assignments.push_back({0, 0});  // the turn on which the card is gone
    const Expected expected = expectGraphics(card.answers, assignments);

    GraphicsWorkers workers{heapAllocator()};
    Options options;
    options.cardGfx[0] = "Fuzz";
    check(workers.start(options, card.door()).ok() && workers.count() == 1, "the graphics worker starts");
    GfxJob& job = workers.jobs()[0];
    // The display's side: the first assignment before hold clears, every next
    // one before ready clears; each block is taken while ready is 1.
    std::vector<Bytes> handOvers;
    job.frame = assignments[0].frame;
    job.half = assignments[0].half;
    job.set(job.hold, 0);
    for (std::size_t turn = 1;; ++turn) {
        const bool settled = waitUntilFor(job.wake, [&] { return job.ready.load() == 1 || !job.isRunning(); }, workerDeadline);
        check(settled, "the graphics worker hands a block over or stops");
        if (job.ready.load() != 1) break;
        handOvers.emplace_back(job.block.begin(), job.block.end());
        check(turn < assignments.size(), "no hand-over after the card is gone");
        job.frame = assignments[turn].frame;
        job.half = assignments[turn].half;
        job.set(job.ready, 0);
    }
    workers.stop();

    check(card.commands() == expected.commands, "the graphics card receives the protocol's commands",
          [&] { return "sent:" + describe(card.commands()) + "\nexpected:" + describe(expected.commands); });
    check(handOvers == expected.handOvers, "each hand-over is the card's valid answer, whole");
    const auto records = workerRecords("(main.jobGfx)");
    check(records == expected.records, "the graphics worker's records",
          [&] { return "written:\n" + describe(records) + "expected:\n" + describe(expected.records); });
}

void runMusic(FuzzedDataProvider& data, FuzzCard& card) {
    SongBuffer& song = songBuffer();
    // From the start, or a few blocks before the end, where the song fills up.
    const std::uint64_t start = data.ConsumeBool() ? 0 : songBufferSize - musicBlockSize * data.ConsumeIntegralInRange<std::uint64_t>(0, 3);
    song.writerIndex = start;
    song.readerIndex = 0;
    card.answers.push_back(makeSelectAnswer(data));
    while (data.remaining_bytes() > 0) card.answers.push_back(makeAnswer(data, musicBlockSize, 0x9D));
    const Expected expected = expectMusic(card.answers, start);

    MusicWorker music{heapAllocator()};
    check(music.start("Fuzz", song, card.door()).ok(), "the music worker starts");
    music.waitForSelect();
    music.releaseHold();
    const MsxJob& job = music.job();
    check(waitUntilFor(job.wake, [&] { return !job.isRunning(); }, workerDeadline), "the music worker stops");
    music.stop();

    check(card.commands() == expected.commands, "the music card receives the protocol's commands",
          [&] { return "sent:" + describe(card.commands()) + "\nexpected:" + describe(expected.commands); });
    check(song.writerIndex == expected.writerIndex && song.readerIndex == 0,
          "the writer index advances by each stored block, and only it");
    for (const auto& [at, block] : expected.stored) {
        check(std::memcmp(song.pcm + at, block.data(), block.size()) == 0, "each valid block lands at its writer index");
        std::memset(song.pcm + at, 0, block.size());  // zero again for the next input
    }
    if (song.writerIndex < songBufferSize)
        for (std::size_t i = 0; i < musicBlockSize; ++i)
            check(song.pcm[song.writerIndex + i] == 0, "nothing is written past the last stored block");
    const auto records = workerRecords("(main.jobMsx)");
    check(records == expected.records, "the music worker's records",
          [&] { return "written:\n" + describe(records) + "expected:\n" + describe(expected.records); });
}

}  // namespace
}  // namespace vemra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace vemra;
    using namespace vemra::fuzz;
    FuzzedDataProvider data{bytes, size};
    fuzzLog().setUp(jsonOneAtATime());
    FuzzCard card;
    if (data.ConsumeBool())
        runMusic(data, card);
    else
        runGraphics(data, card);
    return 0;
}

// The virtual music applet: a song block by block, and the sample upload.

#include "testbed/music_applet.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vemra::cards {
namespace {

enum Track : unsigned { kickTrack, snareTrack, hiHatTrack, bassTrack, leadTrack, trackCount };

// Mixing weight of each track, in 1/256.
constexpr std::array<int, trackCount> trackGain{200, 150, 80, 150, 110};

constexpr unsigned stepsPerBar = 16;
constexpr unsigned stepsPerSection = 64;
// Longest distance back to a trigger that can still sound: a sample lasts
// under 30 steps at its own pitch, and down to an octave lower it lasts 60.
constexpr unsigned maxLookbackSteps = 64;

struct Note {
    int semitone;   // against the sample's own pitch
    int velocity;   // 1/256
};

// Which tracks play in each section: intro, bass enters, snare enters, lead
// enters, full, breakdown, full, finale.
constexpr std::array<unsigned, 8> sectionTracks{
    1u << kickTrack | 1u << hiHatTrack,
    1u << kickTrack | 1u << hiHatTrack | 1u << bassTrack,
    1u << kickTrack | 1u << hiHatTrack | 1u << bassTrack | 1u << snareTrack,
    0x1Fu,
    0x1Fu,
    1u << hiHatTrack | 1u << bassTrack | 1u << leadTrack,
    0x1Fu,
    0x1Fu,
};

// Am F C G, as semitones from A.
constexpr std::array<int, 4> chordRoot{0, -4, 3, -2};

constexpr int rest = -100;
// The lead on eighth notes, semitones from A4, one row per bar.
constexpr std::array<std::array<int, 8>, 4> melody{{
    {12, rest, 10, 7, 3, 7, 10, rest},
    {8, rest, 7, 3, 0, 3, 7, 8},
    {7, rest, 3, 10, 7, rest, 3, 2},
    {-2, 2, 5, rest, 10, 7, 5, 2},
}};

std::optional<Note> noteAt(unsigned track, unsigned songStep) noexcept {
    const unsigned section = songStep / stepsPerSection;
    const unsigned bar = songStep / stepsPerBar % 4;
    const unsigned step = songStep % stepsPerBar;
    if (!(sectionTracks[section] >> track & 1)) return std::nullopt;
    const bool busy = section == 4 || section == 7;
    switch (track) {
    case kickTrack:
        if (step % 4 == 0 || (bar == 3 && step == 14)) return Note{0, 256};
        return std::nullopt;
    case snareTrack:
        if (step == 4 || step == 12) return Note{0, 256};
        if (busy && bar == 3 && step >= 13) return Note{0, 110 + 40 * int(step - 13)};
        return std::nullopt;
    case hiHatTrack:
        if (step % 4 == 2) return Note{0, 256};
        if (busy && step % 2 == 1) return Note{2, 120};
        return std::nullopt;
    case bassTrack: {
        constexpr std::array<int, stepsPerBar> line{0, rest, rest, 0, rest, rest, 12, rest,
                                                    0, rest, 0, 12, rest, rest, 7, rest};
        if (line[step] == rest) return std::nullopt;
        return Note{chordRoot[bar] + line[step], 256};
    }
    case leadTrack: {
        if (step % 2 != 0) return std::nullopt;
        int pitch = melody[bar][step / 2];
        if (pitch == rest) return std::nullopt;
        return Note{pitch + (section == 7 ? 12 : 0), section == 5 ? 190 : 256};
    }
    default: return std::nullopt;
    }
}

// Playback rates 2^(s/12) in 16.16 fixed point for s = -24 ... +24, so that
// block contents do not hang on floating point in the hot loop.
struct PitchTable {
    std::array<std::uint32_t, 49> ratio{};
    PitchTable() {
        for (int s = -24; s <= 24; ++s)
            ratio[std::size_t(s + 24)] = std::uint32_t(std::lround(65536.0 * std::pow(2.0, s / 12.0)));
    }
};

std::uint32_t pitchRatio(int semitone) noexcept {
    static const PitchTable table;
    return table.ratio[std::size_t(std::clamp(semitone, -24, 24) + 24)];
}

int trackSample(const Sample& sample, unsigned track, std::uint64_t position) noexcept {
    const std::uint64_t step = position / samplesPerStep;
    for (unsigned back = 0; back <= maxLookbackSteps && back <= step; ++back) {
        const std::uint64_t triggerStep = step - back;
        auto note = noteAt(track, unsigned(triggerStep % songSteps));
        if (!note) continue;
        // The latest trigger owns the track: a new note cuts the old one.
        const std::uint64_t elapsed = position - triggerStep * samplesPerStep;
        const std::uint64_t index = elapsed * pitchRatio(note->semitone) >> 16;
        if (index >= sample.size()) return 0;
        return (int(sample[index]) - 128) * note->velocity / 256;
    }
    return 0;
}

}  // namespace

const SampleSet& builtInSamples() noexcept {
    static const SampleSet samples = [] {
        SampleSet set{};
        for (unsigned n = 1; n <= sampleCount; ++n) synthesizeSample(Instrument(n), set[n - 1]);
        return set;
    }();
    return samples;
}

MusicBlock musicBlock(const SampleSet& samples, std::uint16_t counter) noexcept {
    MusicBlock block{};
    const std::uint64_t first = std::uint64_t(counter) * musicBlockBytes;
    for (std::size_t i = 0; i < block.size(); ++i) {
        int mix = 0;
        for (unsigned track = 0; track < trackCount; ++track)
            mix += trackSample(samples[track], track, first + i) * trackGain[track];
        block[i] = static_cast<std::uint8_t>(std::clamp(128 + mix / 256, 0, 255));
    }
    return block;
}

std::uint8_t musicBlockSw2(std::uint16_t counter) noexcept {
    const std::uint64_t step = std::uint64_t(counter) * musicBlockBytes / samplesPerStep;
    return acceptedBlockSw2[step % songSteps / stepsPerSection % acceptedBlockSw2.size()];
}

MusicApplet::MusicApplet() : m_samples{std::make_unique<SampleSet>(builtInSamples())} {}

CommandKind MusicApplet::kind(ByteView command) noexcept {
    if (command.size() >= 2 && command[0] == 0x00 && command[1] == 0xA4) return CommandKind::select;
    if (command.size() >= 2 && command[0] == 0xA0 && command[1] == 0xCF) return CommandKind::block;
    return CommandKind::other;
}

Answer MusicApplet::respond(ByteView command) noexcept {
    if (std::optional<Answer> common = answerCommon(command, musicAid, m_selected)) return *common;
    const std::uint8_t ins = command[1];
    const bool isLoad = (ins >= 0xA1 && ins <= 0xA5) || (ins >= 0xB1 && ins <= 0xB5);
    if (ins != 0xCF && !isLoad) return statusOnly(swUnknownInstruction);
    if (isLoad) return load(command);

    if (command.size() != 5 || command[4] != 0x00) return statusOnly(swWrongLength);
    if (!m_selected) return statusOnly(swNotSelected);
    const auto counter = static_cast<std::uint16_t>(command[2] << 8 | command[3]);
    const MusicBlock block = musicBlock(*m_samples, counter);
    Answer answer;
    std::copy(block.begin(), block.end(), answer.bytes.begin());
    finishAnswer(answer, block.size(), std::uint16_t(0x9D00 | musicBlockSw2(counter)));
    return answer;
}

Answer MusicApplet::load(ByteView command) noexcept {
    // Lc must announce exactly the data that came; zero-length chunks carry nothing.
    if (command.size() < 6 || command[4] == 0 || command.size() != 5u + command[4])
        return statusOnly(swWrongLength);
    if (!m_selected) return statusOnly(swNotSelected);
    const bool partA = command[1] < 0xB0;
    const std::size_t number = command[1] & 0x0F;
    const std::size_t offset = std::size_t(command[2]) << 8 | command[3];
    const std::size_t length = command[4];
    const std::size_t partSize = partA ? partABytes : partBBytes;
    if (offset + length > partSize) return statusOnly(swOutsidePart);
    Sample& sample = (*m_samples)[number - 1];
    std::copy(command.begin() + 5, command.end(), sample.begin() + (partA ? 0 : partABytes) + offset);
    return statusOnly(swOk);
}

}  // namespace vemra::cards

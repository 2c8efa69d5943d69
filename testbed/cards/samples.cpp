// The five instrument samples, computed.

#include "testbed/samples.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vemra::cards {
namespace {

// Computes each instrument sample by formula, filling the whole array one value at a time. The
// generators work in floating point around zero, shape the sound with decaying exponentials over
// the time t in seconds, and pass the result through toUnsigned to get 8-bit PCM. synthesizeSample
// picks the generator.
constexpr double twoPi = 2.0 * std::numbers::pi;

// Maps 0.0 to the midpoint 128, 1.0 to 255 and -1.0 to 1. Louder values are clamped, so a peak
// flattens instead of wrapping round to the other extreme.
std::uint8_t toUnsigned(double value) noexcept {
    return static_cast<std::uint8_t>(std::clamp(std::lround(128.0 + 127.0 * value), 0L, 255L));
}

// A fixed-seed generator: the samples must come out the same on every run.
class Noise {
    std::uint32_t m_state = 0x1234567u;
public:
    // The state wraps modulo 2^32. The low bits of such a generator repeat quickly, so only the
    // upper 24 are used; divided by 2^23 and shifted down they give a value from -1.0 up to just
    // under 1.0.
    double next() noexcept {
        m_state = m_state * 1664525u + 1013904223u;
        return double(m_state >> 8) / double(1u << 23) - 1.0;
    }
};

void kick(Sample& out) {
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = double(i) / sampleRate;
        double frequency = 45.0 + 110.0 * std::exp(-t * 28.0);
        // The pitch falls from 155 Hz towards 45 Hz, so the phase is summed step by step;
        // computing it from t and the current frequency would bend the pitch wrongly.
        phase += twoPi * frequency / sampleRate;
        double click = i < 40 ? 0.4 * (1.0 - double(i) / 40.0) : 0.0;
        out[i] = toUnsigned(std::sin(phase) * std::exp(-t * 7.0) * 0.95 + click);
    }
}

void snare(Sample& out) {
    Noise noise;
    double phase = 0.0;
    double low = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = double(i) / sampleRate;
        phase += twoPi * 185.0 / sampleRate;
        double white = noise.next();
        // A simple low-pass: low moves half the way to each new noise value. Subtracting part of
        // it below thins out the deep end of the noise.
        low += 0.5 * (white - low);
        double body = std::sin(phase) * std::exp(-t * 30.0) * 0.5;
        double rattle = (white - 0.6 * low) * std::exp(-t * 14.0) * 0.7;
        out[i] = toUnsigned(body + rattle);
    }
}

void hiHat(Sample& out) {
    Noise noise;
    double previous = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = double(i) / sampleRate;
        double white = noise.next();
        double high = white - previous;  // first difference: only the hiss is left
        previous = white;
        // The difference of two noise values can reach almost 2, and 0.45 keeps it inside the
        // output range.
        out[i] = toUnsigned(0.45 * high * std::exp(-t * 40.0));
    }
}

void bass(Sample& out) {
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = double(i) / sampleRate;
        // Here the phase counts whole cycles, not radians, so its fraction is the place within the
        // cycle: 2.25 gives 0.25 and a saw value of -0.5.
        phase += 55.0 / sampleRate;
        double saw = 2.0 * (phase - std::floor(phase)) - 1.0;
        double sine = std::sin(twoPi * phase);
        double envelope = std::min(1.0, t * 400.0) * std::exp(-t * 1.2);
        out[i] = toUnsigned((0.55 * sine + 0.35 * saw) * envelope);
    }
}

void lead(Sample& out) {
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = double(i) / sampleRate;
        // The 5.5 Hz vibrato changes the pitch by at most 0.6 percent and grows to full depth over
        // the first half second.
        double vibrato = 1.0 + 0.006 * std::sin(twoPi * 5.5 * t) * std::min(1.0, t * 2.0);
        phase += 440.0 * vibrato / sampleRate;
        double position = phase - std::floor(phase);
        double pulse = position < 0.3 ? 1.0 : -1.0;
        double triangle = 4.0 * std::abs(position - 0.5) - 1.0;
        // A 5 ms attack, a decay towards 35 percent, and a straight fade over the last 2000 values
        // so the tone does not break off with a click.
        double envelope = std::min(1.0, t * 200.0) * (0.35 + 0.65 * std::exp(-t * 2.5)) *
                          std::min(1.0, (double(out.size() - i)) / 2000.0);
        out[i] = toUnsigned((0.3 * pulse + 0.4 * triangle) * envelope);
    }
}

}  // namespace

void synthesizeSample(Instrument instrument, Sample& out) noexcept {
    switch (instrument) {
    case Instrument::kick: kick(out); return;
    case Instrument::snare: snare(out); return;
    case Instrument::hiHat: hiHat(out); return;
    case Instrument::bass: bass(out); return;
    case Instrument::lead: lead(out); return;
    }
    // A value outside the five instruments gives silence, since 128 is the midpoint of unsigned
    // PCM.
    out.fill(128);
}

std::string_view sampleFileName(Instrument instrument) noexcept {
    switch (instrument) {
    case Instrument::kick: return "sample_1_kick.pcm";
    case Instrument::snare: return "sample_2_snare.pcm";
    case Instrument::hiHat: return "sample_3_hihat.pcm";
    case Instrument::bass: return "sample_4_bass.pcm";
    case Instrument::lead: return "sample_5_lead.pcm";
    }
    return "sample.pcm";
}

}  // namespace vemra::cards

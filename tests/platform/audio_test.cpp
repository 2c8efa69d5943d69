// The audio device through SDL's disk driver: exactly what the callback
// produced, and nothing before play.

#include "platform/audio.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/failing_allocator.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;

// What the callback produced, recorded on the audio thread and read on the
// test's thread only after the device is closed (close waits for the audio
// thread, which orders the two).
struct Producer {
    std::vector<std::uint8_t> produced;
    std::vector<std::uint32_t> calls;  // frames asked for, call by call
    std::uint32_t state = 12345;
    std::atomic<int> callCount{0};
};

void produce(void* userData, std::uint8_t* buffer, std::uint32_t frames) noexcept {
    auto& producer = *static_cast<Producer*>(userData);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Not periodic in the device period, so a lost, repeated or shifted
        // period shows.
        producer.state = producer.state * 1103515245u + 12345u;
        buffer[i] = static_cast<std::uint8_t>(producer.state >> 16);
        producer.produced.push_back(buffer[i]);
    }
    producer.calls.push_back(frames);
    producer.callCount.fetch_add(1);
}

// Writes every other period and leaves the ones between alone, as the song's
// callback does with a request it refuses; what the device should play is
// recorded all the same: silence for the periods left alone.
void produceEveryOtherPeriod(void* userData, std::uint8_t* buffer, std::uint32_t frames) noexcept {
    auto& producer = *static_cast<Producer*>(userData);
    if (producer.callCount.load() % 2 == 0) {
        produce(userData, buffer, frames);
        return;
    }
    producer.produced.insert(producer.produced.end(), frames, 0x80);
    producer.calls.push_back(frames);
    producer.callCount.fetch_add(1);
}

// Where two byte strings first differ, for a failure message that shows a
// lost, repeated or inserted period.
std::string firstDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected) {
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    std::string text = "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
                       ", first difference at byte " + std::to_string(i);
    if (i < actual.size()) text += ", output has " + std::to_string(actual[i]);
    if (i < expected.size()) text += ", callback gave " + std::to_string(expected[i]);
    return text;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The threads of this process whose name begins with `prefix`.
std::size_t threadsNamed(std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::string name;
        std::getline(std::ifstream{task.path() / "comm"}, name);
        count += name.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

// SDL opens a device paused, and its audio thread can play one period of
// silence before the unpause that follows the open lands (SDL2 cannot open a
// device unpaused). That one period, and nothing else, may come first.
std::vector<std::uint8_t> withoutOpeningSilence(std::vector<std::uint8_t> output, std::size_t produced) {
    if (output.size() != produced + audioDevicePeriod) return output;
    for (std::size_t i = 0; i < audioDevicePeriod; ++i)
        if (output[i] != 0x80) return output;
    output.erase(output.begin(), output.begin() + audioDevicePeriod);
    return output;
}

// SDL's disk driver writes every period it plays to a file: the bytes the
// output device received.
class DiskAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = ::testing::TempDir() + "vemra_audio_" + std::to_string(::getpid()) + ".raw";
        std::remove(path.c_str());
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
        producer.produced.reserve(1 << 20);
        producer.calls.reserve(4096);
    }
    void TearDown() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::remove(path.c_str());
    }
    AudioDevice playbackDevice(AudioCallback callback = produce) {
        Result<AudioDevice> device = AudioDevice::init(11025, callback, &producer);
        EXPECT_TRUE(device.ok()) << lastPlatformError();
        return std::move(device).value();
    }
    void playUntilCalls(AudioDevice& audio, int calls) {
        ASSERT_TRUE(audio.play().ok()) << lastPlatformError();
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (producer.callCount.load() < calls && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(5ms);
    }
    void playAndCloseAfterCalls(AudioDevice& audio, int calls) {
        playUntilCalls(audio, calls);
        audio.close();
    }
    std::string path;
    Producer producer;
};

TEST_F(DiskAudioTest, OutputHoldsExactlyWhatTheCallbackProduced) {
    AudioDevice audio = playbackDevice();
    playAndCloseAfterCalls(audio, 6);
    const std::vector<std::uint8_t> output = withoutOpeningSilence(readFile(path), producer.produced.size());
    ASSERT_FALSE(producer.produced.empty());
    // From the first byte on: no silence of a paused device before the song.
    EXPECT_TRUE(output == producer.produced) << firstDifference(output, producer.produced);
    for (std::uint32_t frames : producer.calls) EXPECT_EQ(frames, audioDevicePeriod);
}

// A period the callback leaves alone plays as silence, never as a replay of
// what the device's buffer held before (a looping buzz).
TEST_F(DiskAudioTest, PeriodsTheCallbackLeavesAlonePlaySilence) {
    AudioDevice audio = playbackDevice(produceEveryOtherPeriod);
    playAndCloseAfterCalls(audio, 6);
    const std::vector<std::uint8_t> output = withoutOpeningSilence(readFile(path), producer.produced.size());
    ASSERT_GE(producer.calls.size(), 2u);
    EXPECT_TRUE(output == producer.produced) << firstDifference(output, producer.produced);
}

// The disk driver makes its file when the device opens, so a file that is
// not there shows that nothing was opened, and a callback needs an open
// device. After the close the count is final.
TEST_F(DiskAudioTest, NothingIsOpenedOrProducedBeforePlay) {
    AudioDevice audio = playbackDevice();
    EXPECT_FALSE(audio.isPlaying());
    EXPECT_FALSE(std::filesystem::exists(path)) << "the device was opened before play";
    audio.close();
    EXPECT_EQ(producer.callCount.load(), 0);
}

// The probe opens the device as play() does and closes it: the callback is
// never asked for anything, and the song that plays afterwards starts from
// its first byte all the same.
TEST_F(DiskAudioTest, ProbeNamesTheOutputAndLeavesNothingBeforeTheSong) {
    AudioDevice audio = playbackDevice();
    Result<std::string> output = audio.probe();
    ASSERT_TRUE(output.ok()) << lastPlatformError();
    EXPECT_TRUE(output.value().starts_with("disk")) << output.value();
    EXPECT_FALSE(audio.isPlaying());
    EXPECT_EQ(producer.callCount.load(), 0);

    playAndCloseAfterCalls(audio, 4);
    const std::vector<std::uint8_t> played = withoutOpeningSilence(readFile(path), producer.produced.size());
    EXPECT_TRUE(played == producer.produced) << firstDifference(played, producer.produced);
}

TEST_F(DiskAudioTest, ProbeOfADeviceThatCannotOpenSaysWhy) {
    ::setenv("SDL_DISKAUDIOFILE", (path + ".missing/sound.raw").c_str(), 1);
    AudioDevice audio = playbackDevice();
    Result<std::string> output = audio.probe();
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), Error::NoDevice);
    EXPECT_NE(lastPlatformError().find(".missing"), std::string_view::npos) << lastPlatformError();
}

// SDL calls back on the device's own thread: once that thread has ended,
// no callback can come, however long one waits.
TEST_F(DiskAudioTest, CloseEndsTheCallbacks) {
    AudioDevice audio = playbackDevice();
    playUntilCalls(audio, 2);
    ASSERT_EQ(threadsNamed("SDLAudioP"), 1u) << "the playing device's thread is not where it is looked for";
    audio.close();
    EXPECT_EQ(threadsNamed("SDLAudioP"), 0u) << "the device's thread outlived the close";
    EXPECT_FALSE(audio.isPlaying());
    audio.close();  // a second close does nothing
}

TEST(AudioDevice, RejectsRatesItCannotPlay) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    Producer producer;
    for (std::uint32_t rate : {0u, 384'001u}) {
        Result<AudioDevice> device = AudioDevice::init(rate, produce, &producer);
        ASSERT_FALSE(device.ok()) << rate;
        EXPECT_EQ(device.error(), Error::InvalidArgument);
    }
}

TEST(AudioDevice, NoMemoryForTheStream) {
    test::FailingAllocator noMemory{0};
    Producer producer;
    Result<AudioDevice> device = AudioDevice::init(11025, produce, &producer, noMemory);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), Error::OutOfMemory);
    EXPECT_EQ(noMemory.live(), 0);
}

}  // namespace
}  // namespace vemra

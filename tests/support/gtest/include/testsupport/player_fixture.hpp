#pragma once
// The integration tests' fixture: a private directory for the log, the sound
// and the samples, the headless set-up CI has, and the player run in it until
// its log shows enough.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/card_service.hpp"
#include "testbed/samples.hpp"
#include "testsupport/files.hpp"
#include "testsupport/log_invariants.hpp"
#include "testsupport/player_process.hpp"
#include "testsupport/sanitizers.hpp"

namespace vemra::test {

// The fixture: a private directory for the log, the sound and the samples.

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(directory.empty()); }

    fs::path logFile() const { return directory / "vemra.log"; }
    fs::path soundFile() const { return directory / "sound.u8"; }

    // No window system, no sound card: what CI has.
    Environment headless() const {
        return {{"SDL_VIDEODRIVER", "dummy"},
                {"SDL_AUDIODRIVER", "disk"},
                {"SDL_DISKAUDIOFILE", soundFile().string()}};
    }

    Environment underX(const std::string& display) const { return test::underX(directory, display); }

    // Sample files for --card-msx-init that make a song of their own. The
    // generated ones are the card's built-in samples, and a song made from
    // them would not show whether the upload reached the card; inverted,
    // they make another. The options name them; `uploaded` is what they hold.
    std::vector<std::string> ownSampleOptions(cards::SampleSet& uploaded) const {
        const fs::path samples = directory / "samples";
        fs::create_directories(samples);
        EXPECT_EQ(std::system((sampleGenerator + " " + samples.string() + " >/dev/null").c_str()), 0);
        std::vector<std::string> options;
        for (unsigned n = 1; n <= cards::sampleCount; ++n) {
            const fs::path file = samples / cards::sampleFileName(cards::Instrument(n));
            std::string bytes = readFile(file);
            EXPECT_EQ(bytes.size(), cards::sampleBytes) << file;
            bytes.resize(cards::sampleBytes);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<char>(255 - static_cast<std::uint8_t>(bytes[i]));
                uploaded[n - 1][i] = static_cast<std::uint8_t>(bytes[i]);
            }
            std::ofstream{file, std::ios::binary | std::ios::trunc} << bytes;
            options.insert(options.end(), {"--sample-" + std::to_string(n), file.string()});
        }
        options.push_back("--card-msx-init");
        return options;
    }

    // Starts the player on a new log and sound file.
    std::unique_ptr<PlayerProcess> start(const PlayerLaunch& launch) {
        fs::remove(logFile());
        fs::remove(soundFile());
        auto process = std::make_unique<PlayerProcess>(directory, launch);
        EXPECT_TRUE(process->started());
        return process;
    }

    // Starts the player, waits until its log is `enough`, sends `closeSignal`
    // and waits for its end. Without `enough` it waits for an end of its own.
    Outcome run(const std::vector<std::string>& options, const Enough& enough, int closeSignal = SIGTERM,
                std::optional<Environment> environment = std::nullopt) {
        PlayerLaunch launch{options, environment ? *environment : headless()};
        return run(launch, enough, closeSignal);
    }
    Outcome run(const PlayerLaunch& launch, const Enough& enough, int closeSignal = SIGTERM) {
        std::unique_ptr<PlayerProcess> started = start(launch);
        PlayerProcess& process = *started;
        bool reached = false;
        if (enough) {
            reached = process.waitForLog(enough, 20s);
            process.signal(closeSignal);
        } else {
            process.waitUntil([] { return false; }, 20s);
        }
        return outcomeOf(process, reached, 15s);
    }

    const TempDir scratch{"vemra-player-itest"};
    const fs::path directory = scratch.path();
};

inline CardServiceOptions cardsWith(unsigned graphics, bool music, std::vector<std::string> faults = {}) {
    CardServiceOptions options;
    options.graphicsCards = graphics;
    options.musicCard = music;
    options.cardOptions = std::move(faults);
    return options;
}

}  // namespace vemra::test

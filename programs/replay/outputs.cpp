// vemra-replay's outputs through ffmpeg: the pictures and the sound rebuilt
// from the log, fed to ffmpeg through pipes and scratch files.

#include "outputs.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "logtools/tool.hpp"
#include "protocol/music_applet.hpp"
#include "replay/replay.hpp"

namespace vemra::replay {
namespace {

using logtools::Helper;
using logtools::Progress;
using logtools::report;

// The frames' files in their folder, as ffmpeg's image sequence names them.
constexpr std::string_view framePattern = "frame-%08d.png";

// ffmpeg, writing over what it is given to write: existing files were
// refused before, unless --force (refuseExistingOutputs).
std::vector<std::string> ffmpeg() { return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"}; }

// ffmpeg reading raw pictures of the window from its standard input, `rate` a second.
std::vector<std::string> rawPicturesInput(unsigned rate) {
    std::vector<std::string> argv = ffmpeg();
    for (std::string piece : {std::string{"-f"}, std::string{"rawvideo"}, std::string{"-pixel_format"},
                              std::string{"rgb24"}, std::string{"-video_size"},
                              std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight),
                              std::string{"-framerate"}, std::to_string(rate), std::string{"-i"},
                              std::string{"pipe:0"}})
        argv.push_back(std::move(piece));
    return argv;
}

// The video's picture: enlarged once, pixel for pixel, as ffmpeg converts
// it to the encoder's 4:2:0 colours, then framed in black (a copy).
std::vector<std::string> videoPicture(const VideoFrame& frame) {
    const unsigned width = pictureWidth * frame.factor, height = pictureHeight * frame.factor;
    std::string filters = "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=neighbor";
    if (width != frame.width || height != frame.height)
        filters += ",pad=" + std::to_string(frame.width) + ":" + std::to_string(frame.height) + ":" +
                   std::to_string(frame.x) + ":" + std::to_string(frame.y) + ":black";
    return {"-vf", filters, "-pix_fmt", "yuv420p"};
}

// H.264 for the containers that usually carry it, set for big flat cells
// with sharp edges: x264's fastest preset keeps the replay well ahead of
// real time, and it does no deblocking, which would soften the cells'
// edges. Other containers get ffmpeg's own choice.
std::vector<std::string> videoEncoder(const std::string& path) {
    std::string extension = std::filesystem::path{path}.extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".mp4" && extension != ".mkv" && extension != ".mov" && extension != ".m4v") return {};
    return {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "animation", "-crf", "18"};
}

// ffmpeg reading raw sound from `input` ("pipe:0", or a file as ffmpegFile gives it).
std::vector<std::string> rawSoundInput(const std::string& input) {
    return {"-f", "u8", "-ar", std::to_string(songSampleRate), "-ac", "1", "-i", input};
}

// The bytes of a WAV file's header before its sound, as ffmpeg writes it
// bit-exact: what a whole file holds besides the sound.
constexpr std::uint64_t wavHeaderSize = 44;

Status writeRaw(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (written && closed) return {};
    report("cannot write '" + path + "'");
    return Error::InputOutput;
}

// The scratch folder's one file, and the folder, as the signal handler
// removes them: fixed buffers, since a handler may not allocate.
char scratchFileOnSignal[4096];
char scratchFolderOnSignal[4096];

extern "C" void removeScratchAndEnd(int signal) {
    ::unlink(scratchFileOnSignal);
    ::rmdir(scratchFolderOnSignal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A directory of our own for the helpers' intermediate files (the one file
// fileName), removed with it, and by Ctrl+C, kill or a closed terminal too.
class ScratchDirectory {
public:
    static constexpr std::string_view fileName = "sound.u8";

    ScratchDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string{base != nullptr && *base != '\0' ? base : "/tmp"} + "/vemra-replay.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        m_path = pattern;
        const std::string file = this->file();
        if (file.size() >= sizeof scratchFileOnSignal) return;  // left to the destructor
        std::memcpy(scratchFileOnSignal, file.c_str(), file.size() + 1);
        std::memcpy(scratchFolderOnSignal, m_path.c_str(), m_path.size() + 1);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, removeScratchAndEnd);
    }
    ~ScratchDirectory() {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    std::string file() const { return m_path + "/" + std::string{fileName}; }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const noexcept { return m_path; }

private:
    std::string m_path;
};

class Replay {
public:
    Replay(const Request& request, logtools::LogFile& log, const logtools::RunInfo& run)
        : m_request{request},
          m_log{log},
          m_run{run},
          m_range{run.firstTs + request.fromMs,
                  request.toMs ? run.firstTs + *request.toMs : TimeRange{}.toTs},
          m_sound{m_range} {}

    Status run() {
        if (m_request.sound || m_request.video) {
            if (Status heard = listen(); !heard) return heard;
        }
        if (m_request.frames || m_request.video) {
            if (Status seen = watch(); !seen) return seen;
        }
        return {};
    }

    void summarise() const {
        std::string text = "run " + std::to_string(m_run.number) + ":";
        if (m_request.frames) text += " " + std::to_string(m_frames) + " frames in " + *m_request.frames + ";";
        if (m_request.sound) text += " " + seconds(m_sound.sound().size()) + " of sound in " + *m_request.sound + ";";
        if (m_request.video) text += " " + seconds(m_videoTicks * songSampleRate / m_request.rate) + " of video in " +
                                     *m_request.video + " (" + videoFigures() + ");";
        text += " " + std::to_string(m_run.lines.skipped()) + " lines skipped (" + std::to_string(m_run.lines.torn) +
                " torn, " + std::to_string(m_run.lines.foreign) + " foreign)";
        std::printf("%s\n", text.c_str());
        if (m_sound.overtakenBytes() > 0)
            std::printf("run %zu: %llu bytes read before the music card had delivered them, replayed as zeros\n",
                        m_run.number, static_cast<unsigned long long>(m_sound.overtakenBytes()));
        const std::uint64_t unreadable = m_sound.unreadable() + m_unreadablePictureRecords;
        if (m_sound.suspectReads() > 0)
            std::printf("run %zu: %llu audio reads longer than a second of sound, which no player makes: not "
                        "replayed\n",
                        m_run.number, static_cast<unsigned long long>(m_sound.suspectReads()));
        if (m_sound.logGaps() > 0)
            std::printf("run %zu: %llu gaps in the log (%llu lines lost): the picture before each is held, and "
                        "%s of silence stand for the reads they hid\n",
                        m_run.number, static_cast<unsigned long long>(m_sound.logGaps()),
                        static_cast<unsigned long long>(m_sound.linesLost()), seconds(m_sound.gapBytes()).c_str());
        if (m_request.video && m_videoGaps > 0)
            std::printf("run %zu: %llu gaps of over a minute without a window frame, shown for 2 s each\n",
                        m_run.number, static_cast<unsigned long long>(m_videoGaps));
        if (unreadable + m_missingHalfFrames + m_sound.missingBlocks() > 0)
            std::printf("run %zu: %llu records with unreadable values, %llu half-frames and %llu music blocks "
                        "missing from the log\n",
                        m_run.number, static_cast<unsigned long long>(unreadable),
                        static_cast<unsigned long long>(m_missingHalfFrames),
                        static_cast<unsigned long long>(m_sound.missingBlocks()));
    }

private:
    // The video's frame, its rate, and its size in all and by the minute.
    std::string videoFigures() const {
        std::error_code error;
        const double bytes = double(std::filesystem::file_size(*m_request.video, error));
        const double minutes = double(m_videoTicks) / m_request.rate / 60;
        char text[128];
        std::snprintf(text, sizeof text, "%u x %u, %u frames a second, %.1f MB, %.1f MB a minute",
                      m_request.picture.width, m_request.picture.height, m_request.rate, bytes / 1e6,
                      minutes > 0 ? bytes / 1e6 / minutes : 0.0);
        return error ? "" : text;
    }

    static std::string seconds(std::uint64_t samples) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", double(samples) / songSampleRate);
        return text;
    }

    template <typename Visit>
    Status walkRun(const char* label, Visit&& visit) {
        Progress progress{label, m_run.end - m_run.begin};
        logtools::LineCounts counts;
        const Status walked = m_log.walk(m_run.begin, m_run.end, counts, visit,
                                         [&](std::uint64_t offset) { progress.update(offset - m_run.begin); });
        if (!walked) report("cannot read '" + m_request.log + "': " + std::string{name(walked.error())});
        return walked;
    }

    // The sound, and the window frames' timing for the video's sound track.
    Status listen() {
        VideoClock clock{m_request.rate, m_range};
        std::optional<std::uint64_t> openFrameTs;
        std::uint64_t index = 0;
        const Status walked = walkRun("sound", [&](const logtools::Record& record, std::uint64_t) {
            m_sound.add(record);
            if (!record.is(records::displayPosition)) return;
            if (openFrameTs) clock.ticksOf({index++, *openFrameTs, record.ts});
            openFrameTs = record.ts;
        });
        if (!walked) return walked;
        if (openFrameTs) clock.ticksOf({index, *openFrameTs, std::nullopt});

        if (m_request.sound) {
            if (Status written = writeSound(); !written) return written;
        }
        if (m_request.video && m_sound.firstReadTs() && clock.startTs()) {
            const auto offset = std::int64_t(*m_sound.firstReadTs()) - std::int64_t(*clock.startTs());
            m_videoSound = m_scratch.file();
            if (m_scratch.path().empty()) {
                report("cannot make a scratch directory for the video's sound");
                return Error::Unexpected;
            }
            if (Status written =
                    writeRaw(m_videoSound, soundTrack(m_sound.sound(), offset, clock.ticks(), clock.rate()));
                !written)
                return written;
        }
        return {};
    }

    Status writeSound() {
        std::vector<std::string> argv = ffmpeg();
        for (std::string& piece : rawSoundInput("pipe:0")) argv.push_back(std::move(piece));
        for (const char* piece : {"-c:a", "pcm_u8", "-fflags", "+bitexact", "-flags:a", "+bitexact", "-f", "wav"})
            argv.emplace_back(piece);
        argv.push_back(logtools::ffmpegFile(*m_request.sound));
        Result<Helper> ffmpeg = Helper::start(argv);
        if (!ffmpeg) return ffmpeg.error();
        const Status written = ffmpeg.value().write(m_sound.sound());
        const Status done = ffmpeg.value().finish();
        if (!written) return written;
        if (!done) return done;
        return logtools::checkWritten(*m_request.sound, wavHeaderSize + m_sound.sound().size());
    }

    Status watch() {
        std::optional<Helper> pngs;
        std::optional<Helper> video;
        if (m_request.frames) {
            std::error_code error;
            std::filesystem::create_directories(*m_request.frames, error);
            if (error) {
                report("cannot make the directory '" + *m_request.frames + "': " + error.message());
                return Error::Unexpected;
            }
            std::vector<std::string> argv = rawPicturesInput(showFramesPerSecond);
            // Fast compression keeps the replay well ahead of real time; the
            // pictures are big flat cells, so the files stay small anyway.
            for (const char* piece : {"-compression_level", "1", "-start_number", "0"}) argv.emplace_back(piece);
            argv.push_back(logtools::ffmpegFileSequence(*m_request.frames, framePattern));
            Result<Helper> started = Helper::start(argv);
            if (!started) return started.error();
            pngs.emplace(std::move(started).value());
        }
        if (m_request.video) {
            std::vector<std::string> argv = rawPicturesInput(m_request.rate);
            if (!m_videoSound.empty()) {
                for (std::string& piece : rawSoundInput(logtools::ffmpegFile(m_videoSound)))
                    argv.push_back(std::move(piece));
                // A rate every container's usual sound codec takes.
                for (const char* piece : {"-ar", "48000"}) argv.emplace_back(piece);
            }
            for (std::string& piece : videoPicture(m_request.picture)) argv.push_back(std::move(piece));
            for (std::string& piece : videoEncoder(*m_request.video)) argv.push_back(std::move(piece));
            argv.push_back(logtools::ffmpegFile(*m_request.video));
            Result<Helper> started = Helper::start(argv);
            if (!started) return started.error();
            video.emplace(std::move(started).value());
        }

        VideoClock clock{m_request.rate, m_range};
        PictureReplay pictures{[&](const Picture& picture, const FrameSpan& span) -> Status {
            if (pngs && m_range.shows(span)) {
                if (Status written = pngs->write(picture); !written) return written;
                ++m_frames;
            }
            if (video) {
                for (std::uint64_t n = clock.ticksOf(span); n > 0; --n)
                    if (Status written = video->write(picture); !written) return written;
            }
            return {};
        }};
        Status replayed;
        const Status walked = walkRun("frames", [&](const logtools::Record& record, std::uint64_t) {
            if (replayed) replayed = pictures.add(record);
        });
        if (replayed) replayed = walked;
        if (replayed) replayed = pictures.finish();
        m_missingHalfFrames = pictures.missingHalfFrames();
        m_unreadablePictureRecords = pictures.unreadable();
        m_videoTicks = clock.ticks();
        m_videoGaps = clock.gaps();

        // Both helpers are waited for, whatever happened: a failed write
        // means one has gone, and its own message says why.
        Status pngsDone = pngs ? pngs->finish() : Status{};
        Status videoDone = video ? video->finish() : Status{};
        if (!replayed) return replayed;
        if (!pngsDone) return pngsDone;
        if (!videoDone) return videoDone;
        // ffmpeg may end well on a full disk: every file is looked at.
        if (m_request.frames) {
            char name[32];
            for (std::uint64_t frame = 0; frame < m_frames; ++frame) {
                std::snprintf(name, sizeof name, "frame-%08llu.png", static_cast<unsigned long long>(frame));
                if (Status whole = logtools::checkWritten(*m_request.frames + "/" + name); !whole) return whole;
            }
        }
        if (m_request.video) return logtools::checkWritten(*m_request.video);
        return {};
    }

    const Request& m_request;
    logtools::LogFile& m_log;
    const logtools::RunInfo& m_run;
    const TimeRange m_range;
    ScratchDirectory m_scratch;
    SoundReplay m_sound;
    std::string m_videoSound;  // the video's sound track, raw; empty without sound
    std::uint64_t m_frames = 0;  // PNG files written
    std::uint64_t m_missingHalfFrames = 0;
    std::uint64_t m_unreadablePictureRecords = 0;
    std::uint64_t m_videoTicks = 0;
    std::uint64_t m_videoGaps = 0;
};

}  // namespace

Status refuseExistingOutputs(const Request& request) {
    if (request.force) return {};
    const auto refused = [](const std::string& path) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) return false;
        report("'" + path + "' exists; --force overwrites it");
        return true;
    };
    bool any = false;
    if (request.frames) any |= refused(*request.frames + "/frame-00000000.png");
    if (request.sound) any |= refused(*request.sound);
    if (request.video) any |= refused(*request.video);
    if (any) return Error::Unexpected;
    return {};
}

Status makeOutputs(const Request& request, logtools::LogFile& log, const logtools::RunInfo& run) {
    if (request.fromMs >= run.lastTs - run.firstTs + 1) {
        char text[160];
        std::snprintf(text, sizeof text, "run %zu lasts %.3f s: nothing to replay from %.3f s on", run.number,
                      run.durationSeconds(), double(request.fromMs) / 1000);
        report(text);
        return Error::Unexpected;
    }
    Replay replay{request, log, run};
    const Status done = replay.run();
    std::fflush(stdout);
    if (!done) return done;
    replay.summarise();
    return logtools::checkStandardOutput();
}

}  // namespace vemra::replay

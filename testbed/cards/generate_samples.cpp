// vemra-samples DIRECTORY: writes the five sample files the player uploads
// to the music card (raw 8-bit unsigned PCM, mono, 11,025 Hz, 39,168 bytes).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/stderr.hpp"
#include "program/program.hpp"
#include "testbed/samples.hpp"

int main(int argc, char** argv) {
    using namespace vemra;
    using namespace vemra::cards;
    constexpr std::string_view usage =
        "usage: vemra-samples DIRECTORY\n"
        "  writes sample_1_kick.pcm ... sample_5_lead.pcm (for --sample-1 ... --sample-5)\n";
    if (argc == 2 && std::string_view(argv[1]) == "--help") return writeAll(1, usage) ? 0 : 1;
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        program::printVersion();
        return 0;
    }
    if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
        (void)writeAll(STDERR_FILENO, usage);
        return 2;
    }
    const std::string directory = argv[1];
    auto sample = std::make_unique<Sample>();
    for (unsigned n = 1; n <= sampleCount; ++n) {
        synthesizeSample(Instrument(n), *sample);
        const std::string path = directory + "/" + std::string(sampleFileName(Instrument(n)));
        // Written beside the target and renamed, so a reader never sees a
        // half-written sample of the wrong size.
        const std::string temporary = path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && writeAll(fd, asText(ByteView{*sample}));
        const int error = errno;
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
            StandardErrorLine{"vemra-samples: cannot write "}.add(path).add(": ").add(std::strerror(ok ? errno : error)).write();
            ::unlink(temporary.c_str());
            return 1;
        }
        writeAll(1, path + "\n");
    }
    return 0;
}

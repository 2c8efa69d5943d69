// vemra-check: before the show, whether the readers and cards named on the
// player's command line will play; see --help and vemra-check(1).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "check/check.hpp"
#include "program/program.hpp"

int main(int argc, char** argv) {
    using namespace vemra::check;
    CommandLineOutcome commandLine = readCheckCommandLine(std::span<const char* const>{argv, std::size_t(argc)});
    if (!commandLine.request) return commandLine.exitStatus;
    const CheckRequest& request = *commandLine.request;

    CheckRun run = probeCards(request.plan, request.blocks, vemra::systemPcsc(), answerTimeLimit);
    // Without a music card the player plays no sound whatever the device.
    if (request.sound && request.plan.namesMusicCard()) run.soundDevice = checkSoundDevice();
    const Verdict verdict = judge(request.plan, run);

    const bool colourful = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
    const std::string report = request.json ? jsonReport(request, run, verdict)
                                            : textReport(request, run, verdict,
                                                         colourful ? Highlighting::on : Highlighting::off);
    std::fwrite(report.data(), 1, report.size(), stdout);
    int status = vemra::program::exitOk;
    if (std::fflush(stdout) != 0) {
        vemra::program::report("cannot write the report");
        status = vemra::program::exitFailure;
    } else if (request.listOnly()) {
        // Listing the readers succeeds whenever the service answered.
        status = run.serviceCode == 0 ? vemra::program::exitOk : vemra::program::exitFailure;
    } else {
        status = verdict.playsFully ? vemra::program::exitOk : vemra::program::exitFailure;
    }
    // A stalled card's thread is still inside pcsc-lite: returning would run
    // the library's exit handlers under it. The report is out; pcscd releases
    // the card and context when this process's connection closes.
    if (run.abandonedThreads > 0) std::_Exit(status);
    return status;
}

// Nanoseconds per record for the thread that logs, for the two heaviest
// records the system writes (a graphics exchange with a 254-byte answer, a
// music exchange with a 258-byte answer): handed over to the log's writer
// thread ("writer", as the player logs into its file), written at once by
// the thread itself under the output lock ("direct", as every line was
// written before the writer thread, and as standard output still is), and
// beside them the same lines written by spdlog flushing after every line.
// Goal: "writer" no slower than "direct". A tight loop hands lines over
// faster than a disk takes them: what the queue could not hold is dropped,
// and said on standard error after each case, so that the figures of a
// case that dropped lines are not taken for the cost of writing them.
// Every heap allocation made by a thread is counted, so "allocs_per_line"
// shows what one line costs in allocations.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "log/log.hpp"
#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"
#include "records/records.hpp"
#include "testsupport/files.hpp"

#ifdef VEMRA_BENCH_SPDLOG
#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

thread_local std::uint64_t t_allocations = 0;

// Out of line: GCC would otherwise see malloc behind operator new and free
// behind operator delete and take the pair for a mismatch.
[[gnu::noinline]] void* countedAllocate(std::size_t size, std::size_t alignment) noexcept {
    ++t_allocations;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAllocate(size, alignof(std::max_align_t))) return p;
    throw std::bad_alloc{};
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = countedAllocate(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc{};
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedAllocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedAllocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using vemra::Level;

std::string g_vemraPath;
std::string g_spdlogPath;

// A graphics block request and a music block request, with answers of the
// lengths the cards give: 252 colour bytes + 90 00, 256 PCM bytes + 9D 00.
const std::array<std::uint8_t, 5> gfxCommand{0x80, 0x10, 0x11, 0x01, 0xFE};
const std::array<std::uint8_t, 5> msxCommand{0x80, 0x20, 0x01, 0x2C, 0x00};
const auto gfxResponse = [] {
    std::array<std::uint8_t, vemra::graphicsAnswerSize> bytes{};
    for (std::size_t i = 0; i < vemra::graphicsCellCount; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    bytes[vemra::graphicsCellCount] = 0x90;
    bytes[vemra::graphicsCellCount + 1] = 0x00;
    return bytes;
}();
const auto msxResponse = [] {
    std::array<std::uint8_t, vemra::musicAnswerSize> bytes{};
    for (std::size_t i = 0; i < vemra::musicBlockSize; ++i) bytes[i] = static_cast<std::uint8_t>(128 + (i % 64));
    bytes[vemra::musicBlockSize] = 0x9D;
    bytes[vemra::musicBlockSize + 1] = 0x00;
    return bytes;
}();

void logGfxVemra() {
    vemra::beginRecord(vemra::records::gfxExchange)
        .addHex("capdu__scanline", gfxCommand)
        .addHex("rapdu__scanline", gfxResponse)
        .emit();
}

void logMsxVemra() {
    vemra::beginRecord(vemra::records::msxExchange)
        .addFmt("sw", "{X}{X}", msxResponse[vemra::musicBlockSize], msxResponse[vemra::musicBlockSize + 1])
        .addHex("capdu__msx", msxCommand)
        .addHex("rapdu__msx", msxResponse)
        .emit();
}

#ifdef VEMRA_BENCH_SPDLOG
std::shared_ptr<spdlog::logger> g_spdlog;

void logGfxSpdlog() {
    g_spdlog->info(R"x(@src="{}" capdu__scanline="{:02X}" rapdu__scanline="{:02X}")x", vemra::records::gfxExchange.src,
                   fmt::join(gfxCommand, ""), fmt::join(gfxResponse, ""));
}

void logMsxSpdlog() {
    g_spdlog->info(R"x(@src="{}" sw="{:02X}{:02X}" capdu__msx="{:02X}" rapdu__msx="{:02X}")x",
                   vemra::records::msxExchange.src, msxResponse[vemra::musicBlockSize],
                   msxResponse[vemra::musicBlockSize + 1], fmt::join(msxCommand, ""), fmt::join(msxResponse, ""));
}
#endif

// The files would grow by gigabytes over a run: each benchmark starts them
// empty. Both writers append, so truncation never leaves a hole.
void truncateFiles() {
    if (::truncate(g_vemraPath.c_str(), 0) != 0 || ::truncate(g_spdlogPath.c_str(), 0) != 0) {
        std::perror("log_bench: truncate");
        std::exit(1);
    }
}

void startEmpty(const benchmark::State&) { truncateFiles(); }

[[noreturn]] void failSetUp(const benchmark::State& state) {
    std::fprintf(stderr, "log_bench: the logger cannot be set up for a case of %d threads\n", state.threads());
    std::exit(1);
}

// The player's way: the log file's writer thread.
void startWriter(const benchmark::State& state) {
    truncateFiles();
    if (!vemra::logSetup(vemra::heapAllocator(), vemra::fileLogConfig(g_vemraPath))) failSetUp(state);
}
void endWriter(const benchmark::State& state) {
    // Said before the case's line of figures, which the framework prints next.
    std::fprintf(stderr, "the next writer case, %d threads: %llu lines dropped\n", state.threads(),
                 static_cast<unsigned long long>(vemra::logLinesDropped()));
    vemra::logTeardown();
}

// The way before the writer thread: each line written by the thread that
// completes it, under the output lock. The logger still writes standard
// error so: the file stands in for it while the case runs.
int g_savedError = -1;
void startDirect(const benchmark::State& state) {
    truncateFiles();
    const int file = ::open(g_vemraPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    g_savedError = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    vemra::LogConfig config = vemra::defaultLogConfig;
    config.output.kind = vemra::LogOutput::Kind::standardError;
    if (!vemra::logSetup(vemra::heapAllocator(), config)) failSetUp(state);
}
void endDirect(const benchmark::State&) {
    vemra::logTeardown();
    ::dup2(g_savedError, STDERR_FILENO);
    ::close(g_savedError);
}

template <void (*logLine)()>
void writeLines(benchmark::State& state) {
    // Counted around each line alone, so the framework's own allocations at
    // the start and end of the loop do not blur a result that should read 0.
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = t_allocations;
        logLine();
        allocations += t_allocations - before;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_line"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

#define VEMRA_LOG_BENCHMARK(name, function, start, end)                                                     \
    BENCHMARK_TEMPLATE(writeLines, function)->Name(name)->Setup(start)->Teardown(end)->UseRealTime()->Threads(1)->Threads(6)

void endNothing(const benchmark::State&) {}

VEMRA_LOG_BENCHMARK("gfx_exchange/vemra_writer", logGfxVemra, startWriter, endWriter);
VEMRA_LOG_BENCHMARK("gfx_exchange/vemra_direct", logGfxVemra, startDirect, endDirect);
#ifdef VEMRA_BENCH_SPDLOG
VEMRA_LOG_BENCHMARK("gfx_exchange/spdlog", logGfxSpdlog, startEmpty, endNothing);
#endif
VEMRA_LOG_BENCHMARK("msx_exchange/vemra_writer", logMsxVemra, startWriter, endWriter);
VEMRA_LOG_BENCHMARK("msx_exchange/vemra_direct", logMsxVemra, startDirect, endDirect);
#ifdef VEMRA_BENCH_SPDLOG
VEMRA_LOG_BENCHMARK("msx_exchange/spdlog", logMsxSpdlog, startEmpty, endNothing);
#endif

// The comparison is only fair when both write the same bytes: check one line
// of each record, time stamps aside.
bool sameLines() {
    bool same = true;
    const std::pair<void (*)(), void (*)()> pairs[] = {
#ifdef VEMRA_BENCH_SPDLOG
        {logGfxVemra, logGfxSpdlog},
        {logMsxVemra, logMsxSpdlog},
#endif
    };
    for (const auto& [vemraLine, spdlogLine] : pairs) {
        truncateFiles();
        vemraLine();
        (void)vemra::logFlush(std::chrono::seconds{10});
        spdlogLine();
        std::string ours = vemra::test::readFile(g_vemraPath);
        std::string theirs = vemra::test::readFile(g_spdlogPath);
        if (ours.size() > 17 && theirs.size() > 17) {
            ours.replace(4, 13, 13, '0');
            theirs.replace(4, 13, 13, '0');
        }
        if (ours != theirs) {
            std::fprintf(stderr, "lines differ:\nvemra:  %sspdlog: %s", ours.c_str(), theirs.c_str());
            same = false;
        }
    }
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const vemra::test::TempDir directory{"vemra-log-bench"};
    if (directory.path().empty()) return 1;
    g_vemraPath = directory.file("vemra.log");
    g_spdlogPath = directory.file("spdlog.log");

    const std::uint64_t beforeSetUp = t_allocations;
    if (!vemra::logSetup(vemra::heapAllocator(), vemra::fileLogConfig(g_vemraPath))) return 1;
    std::fprintf(stderr, "vemra logger set-up: %llu allocations\n",
                 static_cast<unsigned long long>(t_allocations - beforeSetUp));
#ifdef VEMRA_BENCH_SPDLOG
    g_spdlog = spdlog::basic_logger_mt("bench", g_spdlogPath);
    g_spdlog->set_pattern("@ts=%E%e @l=INFO %v");  // the same header: 13 millisecond places
    g_spdlog->flush_on(spdlog::level::info);
#endif
    const bool same = sameLines();
    std::fprintf(stderr, "vemra and spdlog lines identical: %s\n", same ? "yes" : "NO");

    vemra::logTeardown();  // each case sets up its own
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

#ifdef VEMRA_BENCH_SPDLOG
    g_spdlog.reset();
    spdlog::shutdown();
#endif
    return same ? 0 : 1;
}

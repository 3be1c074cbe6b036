// Filter kernel speed on every available path, without Python.
//
// For each benchmark job, feeds 10 s of mono float input through the stream
// filter in 20 ms slices (the converter's own slicing and kernels, nothing
// else) and reports multiply-adds per second beside the path's measured peak
// of separate multiplies and adds (independent chains, nothing assumed about
// the core), and the clock where it can be measured (see ClockProbe).
// Contenders run interleaved in rounds; each keeps its best round.
// Prints one JSON object per line.
#include <algorithm>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fir/stream.hpp"
#include "kernels/kernels.hpp"
#include "peak_probe.hpp"
#include "tables/registry.hpp"

using namespace pcmflux;
using Clock = std::chrono::steady_clock;

namespace {

struct Job {
    const char* id;
    uint32_t in_rate, out_rate;
};
constexpr Job kJobs[] = {{"J1", 48000, 16000}, {"J2", 44100, 16000}, {"J3", 16000, 48000},
                         {"J4", 44100, 48000}, {"J5", 8000, 16000},  {"J6", 44100, 8000}};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The core clock, from chains of dependent integer operations whose latency
// every x86-64 core shares: a register-to-register add (one cycle) and a
// 64-bit multiply (three cycles). The operand comes through an empty asm, so
// it is no constant the compiler or the CPU could fold: some cores execute an
// add of a small immediate at rename, several per cycle, and a chain of those
// measures the renamer, not the clock. The two chains use different units;
// only when they agree is their figure taken for the clock. Elsewhere (other
// architectures, whose multiply latency varies by core) the clock is left
// unknown. The time stamp counter is no substitute: it ticks at a fixed
// nominal rate, while the core runs at whatever its turbo allows.
struct ClockProbe {
    double add_ghz = 0, mul_ghz = 0;  // best of the rounds so far

    void round() {
#if defined(__x86_64__)
        constexpr uint64_t kOps = 4'000'000;
        uint64_t one = 1, three = 3, x = 0, y = 1;
        __asm__("" : "+r"(one), "+r"(three));
        auto t0 = Clock::now();
        for (uint64_t i = 0; i < kOps / 8; ++i) {
#define PCMFLUX_ADD x += one; __asm__ volatile("" : "+r"(x));
            PCMFLUX_ADD PCMFLUX_ADD PCMFLUX_ADD PCMFLUX_ADD PCMFLUX_ADD PCMFLUX_ADD PCMFLUX_ADD PCMFLUX_ADD
#undef PCMFLUX_ADD
        }
        add_ghz = std::max(add_ghz, kOps / seconds_since(t0) / 1e9);
        t0 = Clock::now();
        constexpr uint64_t kMuls = kOps / 3 / 8 * 8;  // as many cycles as the adds
        for (uint64_t i = 0; i < kMuls / 8; ++i) {
#define PCMFLUX_MUL y *= three; __asm__ volatile("" : "+r"(y));
            PCMFLUX_MUL PCMFLUX_MUL PCMFLUX_MUL PCMFLUX_MUL PCMFLUX_MUL PCMFLUX_MUL PCMFLUX_MUL PCMFLUX_MUL
#undef PCMFLUX_MUL
        }
        mul_ghz = std::max(mul_ghz, 3 * kMuls / seconds_since(t0) / 1e9);
        __asm__ volatile("" ::"r"(x), "r"(y));
#endif
    }

    // Zero when the chains disagree by more than 5 % (or were not run).
    double ghz() const {
        if (add_ghz <= 0 || mul_ghz <= 0) return 0;
        return std::max(add_ghz, mul_ghz) <= 1.05 * std::min(add_ghz, mul_ghz) ? (add_ghz + mul_ghz) / 2 : 0;
    }
};

// How long a thread that sleeps on a condition variable takes to wake: half
// the best round trip of two threads handing a turn back and forth. A call
// that finds the interpreter lock taken sleeps like this, so on machines
// where it is slow (virtual CPUs that halt when idle) short calls from
// several threads spend more time waking than converting.
double wake_microseconds() {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;
    constexpr int kTrips = 2000;
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        std::thread other([&] {
            for (int i = 0; i < kTrips; ++i) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return turn == 1; });
                turn = 0;
                changed.notify_one();
            }
        });
        for (int i = 0; i < kTrips; ++i) {
            std::unique_lock lock(mutex);
            turn = 1;
            changed.notify_one();
            changed.wait(lock, [&] { return turn == 0; });
        }
        other.join();
        best = std::min(best, seconds_since(t0) / kTrips);
    }
    return best / 2 * 1e6;
}

float (*probe_for(kernels::Path path))(size_t) {
    switch (path) {
        case kernels::Path::scalar: return bench::peak_scalar;
        case kernels::Path::avx2: return bench::peak_avx2;
        case kernels::Path::avx512: return bench::peak_avx512;
        case kernels::Path::neon: return bench::peak_neon;
    }
    return nullptr;
}

// Separate multiply-adds per second that the path's registers can sustain,
// from one short run of its probe: under a millisecond, about as long as one
// job's round, so that on a shared machine both have the same chance of a
// round that nothing else interrupts.
double peak_gmacs_once(kernels::Path path) {
    const auto probe = probe_for(path);
    const size_t lanes = kernels::kernel_set(path).lanes;
    static volatile float sink = 0;
    constexpr size_t kRounds = 250'000;
    const auto t0 = Clock::now();
    sink = sink + probe(kRounds);
    return 12.0 * kRounds * lanes / seconds_since(t0) / 1e9;
}

struct Contender {
    const Job* job;
    kernels::Path path;
    unsigned parts;  // lane blocks in this many parts
    std::unique_ptr<Fir> fir;
    // Cache-line aligned, as the converter's per-thread workspace is.
    struct alignas(64) Line {
        float v[16];
    };
    struct Floats {
        std::vector<Line> lines;
        void resize(size_t n) { lines.resize((n + 15) / 16); }
        float* data() { return lines.data()->v; }
    };
    Floats line, streams, out;
    std::vector<float> input;
    std::vector<const float*> windows;
    double best = 1e30;
    uint64_t macs = 0;
};

}  // namespace

// engine_bench [JOB [PATH [ROUNDS [parts]]]]: all jobs and paths, or only
// those (an empty argument: all); with `parts`, lane blocks both whole and in
// two parts where the path has the lanes, whichever is tuned for this CPU.
int main(int argc, char** argv) {
    const std::string only_job = argc > 1 ? argv[1] : "", only_path = argc > 2 ? argv[2] : "";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 60;
    const bool every_parts = argc > 4 && std::string(argv[4]) == "parts";
    std::vector<Contender> contenders;
    for (const Job& job : kJobs) {
        if (!only_job.empty() && only_job != job.id) continue;
        for (kernels::Path path : kernels::kAllPaths) {
            if (!kernels::available(path)) continue;
            if (!only_path.empty() && only_path != kernels::path_name(path)) continue;
            const kernels::KernelSet& set = kernels::kernel_set(path);
            const unsigned tuned = kernels::tuning().lane_parts(path);
            for (unsigned parts : {1u, 2u}) {
                if (parts != tuned && !(every_parts && set.lanes >= 4)) continue;
                Contender c;
                c.job = &job;
                c.path = path;
                c.parts = parts;
                const uint32_t g = gcd(job.in_rate, job.out_rate);
                const uint32_t up = job.out_rate / g, down = job.in_rate / g;
                c.fir = std::make_unique<Fir>(tables::get(up, down, set.lanes, parts), up, down, set);
                const FirWorkspaceSize size = c.fir->workspace();
                c.line.resize(size.line);
                c.streams.resize(size.streams + 1);
                c.windows.resize(size.windows + 1);
                c.out.resize(size.out);
                c.input.resize(job.in_rate * 10);
                uint32_t h = 12345;
                for (float& v : c.input) {
                    h = h * 1664525u + 1013904223u;
                    v = static_cast<float>(static_cast<int16_t>(h >> 16)) * 3.0517578125e-05f;
                }
                contenders.push_back(std::move(c));
            }
        }
    }
    // The peak probes run in the same rounds as the jobs, so both see the
    // same machine.
    double peaks[std::size(kernels::kAllPaths)] = {};
    ClockProbe clock;
    for (int round = 0; round < rounds; ++round) {
        clock.round();
        for (kernels::Path path : kernels::kAllPaths) {
            if (!kernels::available(path)) continue;
            double& best = peaks[static_cast<size_t>(path)];
            best = std::max(best, peak_gmacs_once(path));
        }
        for (Contender& c : contenders) {
            const size_t step = c.job->in_rate / 50;
            const FirWorkspace space{c.line.data(), c.streams.data(), c.windows.data(),
                                     c.out.data() + c.fir->workspace().out_margin};
            c.fir->reset();
            uint64_t outputs = 0;
            // Only the filter is timed: placing each slice's input in the
            // line is the converter's downmix, not filter work.
            Clock::duration spent{};
            for (size_t at = 0; at + step <= c.input.size(); at += step) {
                std::copy_n(c.input.data() + at, step, c.line.data() + c.fir->history_length());
                const auto t0 = Clock::now();
                outputs += c.fir->process(space, step);
                spent += Clock::now() - t0;
            }
            c.best = std::min(c.best, std::chrono::duration<double>(spent).count());
            c.macs = outputs * c.fir->taps();
        }
    }
    const double ghz = clock.ghz();
    const kernels::CpuId cpu = kernels::cpu_id();
    std::printf("{\"clock_ghz\": %.3f, \"clock_add_ghz\": %.3f, \"clock_mul_ghz\": %.3f, \"vendor\": \"%s\", "
                "\"family\": %u, \"model\": %u, \"active\": \"%s\", \"lane_parts\": %u, \"wake_us\": %.1f}\n",
                ghz, clock.add_ghz, clock.mul_ghz, cpu.vendor, cpu.family, cpu.model, kernels::active().name,
                kernels::tuning().lane_parts(kernels::active().path), wake_microseconds());
    for (kernels::Path path : kernels::kAllPaths) {
        if (!kernels::available(path)) continue;
        if (!only_path.empty() && only_path != kernels::path_name(path)) continue;
        const double peak = peaks[static_cast<size_t>(path)];
        std::printf("{\"path\": \"%s\", \"peak_gmacs\": %.2f, \"peak_macs_per_cycle\": %.2f}\n",
                    kernels::path_name(path), peak, ghz > 0 ? peak / ghz : 0.0);
        for (const Contender& c : contenders) {
            if (c.path != path) continue;
            const double gmacs = c.macs / c.best / 1e9;
            std::printf("{\"job\": \"%s\", \"path\": \"%s\", \"parts\": %u, \"taps\": %zu, \"gmacs\": %.2f, "
                        "\"peak_pct\": %.1f, \"macs_per_cycle\": %.2f, \"realtime\": %.0f}\n",
                        c.job->id, kernels::path_name(path), c.parts, c.fir->taps(), gmacs, 100.0 * gmacs / peak,
                        ghz > 0 ? gmacs / ghz : 0.0, 10.0 / c.best);
        }
    }
    return 0;
}

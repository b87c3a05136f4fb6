// The whole headless LPT session (card check, device search over the three
// standard ports with the device on the third, read-out and report, then
// the authentication relay and the command sequence), with engine waits that
// really sleep, beside the sum of those waits. The difference is the
// system's own cost: card traffic through pcscd, the posts to the server
// simulator, parsing, the device library. Counters: "session_ms" wall time,
// "waits_ms" the engine's waits, "own_ms" the difference, "own_pct" its share
// of the session (target: under 5).
//
// The Velk device simulator reads its scenario when the library loads, so
// the program starts itself once more with the scenario in its environment.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "HeadlessSession.h"
#include "VelkTestSupport.h"

namespace {

void BM_HeadlessLptSession(benchmark::State& State) {
    if (velktest::LoadedVelkLibFolder() != velktest::SimulatorFolder()) {
        State.SkipWithError("the Velk device simulator is not loaded");
        return;
    }
    TSimScenario s;
    e2e::TSessionWorld world("preset norva\ninstall-version 0200\n", s);
    // Wall time and waits per step (3, 4, 5), summed over the iterations.
    double wallMs[3] = {}, waitMs[3] = {};
    bool failed = false;
    for (auto _ : State) {
        State.PauseTiming();
        world.Server().ResetSession();
        world.Server().ClearLog();
        e2e::THeadlessWizard wizard(true);
        State.ResumeTiming();

        bool ok = true;
        for (int step = 0; step < 3 && ok; ++step) {
            const uint64_t waitedBefore = wizard.WaitedMs;
            const auto start = std::chrono::steady_clock::now();
            ok = step == 0   ? wizard.CheckCard().Ok
                 : step == 1 ? wizard.ConnectDevice(0).Ok
                             : wizard.Update().Ok;
            const auto end = std::chrono::steady_clock::now();
            wallMs[step] += std::chrono::duration<double, std::milli>(end - start).count();
            waitMs[step] += static_cast<double>(wizard.WaitedMs - waitedBefore);
        }

        State.PauseTiming();
        if (!ok || wizard.FoundPort != 0x3BC || !world.Server().AllProblems().empty()) {
            failed = true;
            State.SkipWithError("the session did not complete");
            break;
        }
        State.ResumeTiming();
    }
    const double n = static_cast<double>(State.iterations());
    if (failed || n == 0)
        return;
    const double session = (wallMs[0] + wallMs[1] + wallMs[2]) / n;
    const double waits = (waitMs[0] + waitMs[1] + waitMs[2]) / n;
    State.counters["session_ms"] = session;
    State.counters["waits_ms"] = waits;
    State.counters["own_ms"] = session - waits;
    State.counters["own_pct"] = 100.0 * (session - waits) / session;
    // Where the own cost lies: card check, device step, update step.
    State.counters["own3_ms"] = (wallMs[0] - waitMs[0]) / n;
    State.counters["own4_ms"] = (wallMs[1] - waitMs[1]) / n;
    State.counters["own5_ms"] = (wallMs[2] - waitMs[2]) / n;
}

BENCHMARK(BM_HeadlessLptSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("VELKSIM_SCENARIO")) {
        const auto file = std::filesystem::temp_directory_path() /
                          ("bench-session-" + std::to_string(getpid()) + ".scenario");
        std::ofstream(file) << "lpt.base = 0x3BC\n";
        setenv("VELKSIM_SCENARIO", file.c_str(), 1);
        setenv("BENCH_SESSION_SCENARIO_FILE", file.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::cerr << "cannot start again with the device scenario\n";
        return 1;
    }
    if (const char* own = std::getenv("BENCH_SESSION_SCENARIO_FILE"))
        std::filesystem::remove(own);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The command sequence of the update step against the virtual card behind a
// private pcscd:
// - BM_SequenceVsDirect: a sequence of 1,000 LOAD-sized commands relayed by
//   RunCardCommandSequence, interleaved with the same APDUs sent straight
//   through SCardTransmit on the same connection. "ratio" is the relay's
//   wall time per command over the direct one's; the *_cpu_* counters are
//   what this process spends per command.
// - BM_UpdatePeakHeap/N: one whole CardAppletUpdate (sequence and report to
//   the server simulator) over a reply of N commands. "peak_bytes" is the
//   heap it needed above what it started with, "reply_bytes" what the
//   parsed reply itself holds. The heap counted is this thread's C++ heap and
//   every libxml2 allocation.

#include <benchmark/benchmark.h>

#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <winscard.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Format.h"
#include "PcscSandbox.h"
#include "UpdateNVProcess.h"
#include "UpdateServerSim.h"
#include "XmlDom.h"

// ---- The counting heap ----------------------------------------------------

namespace {

thread_local int64_t tInUse = 0;
thread_local int64_t tPeak = 0;

void Count(void* P, bool Alloc) {
    if (!P)
        return;
    const auto n = static_cast<int64_t>(malloc_usable_size(P));
    tInUse += Alloc ? n : -n;
    if (tInUse > tPeak)
        tPeak = tInUse;
}

void* CountedMalloc(size_t N) {
    void* p = std::malloc(N ? N : 1);
    Count(p, true);
    return p;
}

void CountedFree(void* P) {
    Count(P, false);
    std::free(P);
}

void* CountedRealloc(void* P, size_t N) {
    Count(P, false);
    void* q = std::realloc(P, N ? N : 1);
    Count(q ? q : P, true);
    return q;
}

char* CountedStrdup(const char* S) {
    const size_t n = std::strlen(S) + 1;
    auto* p = static_cast<char*>(CountedMalloc(n));
    if (p)
        std::memcpy(p, S, n);
    return p;
}

void* NewOrThrow(size_t N) {
    void* p = CountedMalloc(N);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(size_t N) {
    return NewOrThrow(N);
}
void* operator new[](size_t N) {
    return NewOrThrow(N);
}
void* operator new(size_t N, const std::nothrow_t&) noexcept {
    return CountedMalloc(N);
}
void* operator new[](size_t N, const std::nothrow_t&) noexcept {
    return CountedMalloc(N);
}
void operator delete(void* P) noexcept {
    CountedFree(P);
}
void operator delete[](void* P) noexcept {
    CountedFree(P);
}
void operator delete(void* P, size_t) noexcept {
    CountedFree(P);
}
void operator delete[](void* P, size_t) noexcept {
    CountedFree(P);
}

// ---- The world: sandbox, card, server simulator ---------------------------

namespace {

constexpr int kLoadBytes = 128; // data bytes of one LOAD-sized command

class TBenchEngine : public TNorvaUpdate {
public:
    using TNorvaUpdate::RunCardCommandSequence;
};

struct TWorld {
    TWorld() {
        TSimScenario s;
        s.Key = enginetest::TestKey;
        s.IV = enginetest::TestIV;
        s.RejectProblems = false; // the report comes without a session
        Server.SetScenario(s);
        Server.Start();
        Settings = std::make_unique<enginetest::TTestSettings>(Server.Address(), 0x4321);
        Sandbox.InsertCard(0, "preset norva\non 80E8 reply 9000\n");
        Engine.Hooks.Sleep = [](uint32_t) {};
        Engine.Hooks.ProcessMessages = [] {};
        Engine.CardApi = std::make_unique<TKtCardAPI>(0);
        Engine.Readers = std::move(Engine.CardApi->Readers);
        Engine.Card = Engine.Readers->Items(0).Connect(1);
    }

    nvtest::TPcscSandbox Sandbox;
    TUpdateServerSim Server;
    std::unique_ptr<enginetest::TTestSettings> Settings;
    TBenchEngine Engine;
};

std::unique_ptr<TWorld> gWorld; // made by the first benchmark, ended by main

TWorld& World() {
    if (!gWorld)
        gWorld = std::make_unique<TWorld>();
    return *gWorld;
}

std::string LoadApdu(int I, int N) {
    std::string apdu = Format("80E8%.2X%.2X%.2X", {I + 1 == N ? 0x80 : 0x00, I & 0xFF, kLoadBytes});
    for (int b = 0; b < kLoadBytes; ++b)
        apdu += Format("%.2X", {(I + b) & 0xFF});
    return apdu;
}

std::string ReplyXml(int N) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><response><status>"
                      "<statusmessage>ok</statusmessage></status><data><CardCmdSeq>";
    for (int i = 0; i < N; ++i)
        xml += "<CardCmd name=\"LOAD_" + std::to_string(i) + "\" optional=\"false\">" +
               LoadApdu(i, N) + "</CardCmd>";
    return xml + "</CardCmdSeq></data></response>";
}

std::vector<uint8_t> Bytes(const std::string& Hex) {
    std::vector<uint8_t> out(Hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(Hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Wall time and this thread's CPU time since a start point.
struct TClock {
    TClock() : Wall(std::chrono::steady_clock::now()), Cpu(ThreadCpu()) {}
    static double ThreadCpu() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    void AddTo(double& WallSum, double& CpuSum) const {
        WallSum += std::chrono::duration<double>(std::chrono::steady_clock::now() - Wall).count();
        CpuSum += ThreadCpu() - Cpu;
    }
    std::chrono::steady_clock::time_point Wall;
    double Cpu;
};

void BM_SequenceVsDirect(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TWorld& w = World();
    const TXmlNode doc = XmlLoadDocument(ReplyXml(n));
    const TXmlNode data = doc.SelectSingleNode("/response/data");
    std::vector<std::vector<uint8_t>> apdus;
    for (int i = 0; i < n; ++i)
        apdus.push_back(Bytes(LoadApdu(i, n)));
    const auto handle = static_cast<SCARDHANDLE>(w.Engine.Card->CardHandle);

    double relay = 0, direct = 0, relayCpu = 0, directCpu = 0;
    for (auto _ : state) {
        const TClock relayStart;
        uint16_t sw = 0;
        std::string name;
        w.Engine.RunCardCommandSequence(data, sw, name);
        relayStart.AddTo(relay, relayCpu);
        if (sw != 0x9000 || name != "LOAD_" + std::to_string(n - 1)) {
            state.SkipWithError("the sequence did not complete");
            break;
        }

        const TClock directStart;
        for (const auto& apdu : apdus) {
            uint8_t answer[255];
            DWORD len = sizeof answer;
            const LONG r = SCardTransmit(handle, SCARD_PCI_T0, apdu.data(), apdu.size(), nullptr,
                                         answer, &len);
            if (r != SCARD_S_SUCCESS || len != 2 || answer[0] != 0x90) {
                state.SkipWithError("direct transmit failed");
                break;
            }
        }
        directStart.AddTo(direct, directCpu);
    }
    const double commands = static_cast<double>(state.iterations()) * n;
    state.counters["relay_us_per_cmd"] = relay / commands * 1e6;
    state.counters["direct_us_per_cmd"] = direct / commands * 1e6;
    state.counters["ratio"] = direct > 0 ? relay / direct : 0;
    // What this process itself spends per command; the rest is pcscd,
    // vpcd and the card.
    state.counters["relay_cpu_us_per_cmd"] = relayCpu / commands * 1e6;
    state.counters["direct_cpu_us_per_cmd"] = directCpu / commands * 1e6;
}
BENCHMARK(BM_SequenceVsDirect)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UpdatePeakHeap(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TWorld& w = World();
    const std::string xml = ReplyXml(n);
    int64_t replyBytes = 0, peakBytes = 0;
    for (auto _ : state) {
        const int64_t beforeParse = tInUse;
        TXmlNode data = XmlLoadDocument(xml).SelectSingleNode("/response/data");
        replyBytes = tInUse - beforeParse;
        std::string msg, details;
        const int64_t base = tInUse;
        tPeak = tInUse;
        w.Engine.CardAppletUpdate(data, msg, details);
        peakBytes = tPeak - base;
        if (!w.Engine.Card) {
            state.SkipWithError("the sequence broke off");
            break;
        }
    }
    state.counters["peak_bytes"] = static_cast<double>(peakBytes);
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}
BENCHMARK(BM_UpdatePeakHeap)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    // Before libxml2 allocates anything, so every block it frees came from here.
    xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gWorld.reset();
    return 0;
}

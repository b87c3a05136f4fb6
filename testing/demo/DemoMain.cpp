// nvdemo [--shots DIR] [--window]
//
// The demo's world and its run of the real program (started by
// scripts/demo, which gives it a fresh TMPDIR to keep everything in): a
// private pcscd with the virtual Norva card at an old applet version, the
// update server simulator running the whole session, the Velk device
// simulator (VelkLibSim) with the device on the parallel port 0x3BC, the
// program's settings and registry. Then it runs NVUpdater: with --window
// for a person to click through, else on Qt's offscreen platform, driven
// through the six steps by the demo's user (DemoDriver.cpp) loaded into it.
// It prints the card's applet version before and after and where the logs
// are; everything it started ends with it, also on SIGINT, SIGTERM, SIGHUP.
//
// Exit codes: 0 done; 1 the world or a check failed; 3 a step failed; 130
// interrupted.

#include <winscard.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimCodec.h"
#include "TestWorld.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t CardSerial = 0x12345678; // CPLC bytes 78 56 34 12
constexpr uint16_t OldApplet = 0x0100, NewApplet = 0x0200;
const char* const Card = "preset norva\napplet-version 0100\napplet-description Norva applet\n"
                         "install-version 0200\n";
constexpr uint32_t VelkSerial = 305419896;
const char* const AppletAid = "4D69726F76616E74615344";
// The offscreen run; the demo's user gives up on a step well before.
constexpr auto RunBound = std::chrono::seconds(300);

struct TFailed : std::runtime_error {
    int Code;
    TFailed(int C, const std::string& What) : std::runtime_error(What), Code(C) {}
};

// The server's side of the whole session: what the card and device report.
TSimScenario Session() {
    TSimScenario S;
    S.CardSerial = CardSerial;
    S.Personalizer = nvtest::MakerPersonalizer;
    S.Language = "lngEnglish";
    S.AppletVersion = OldApplet;
    S.AppletDescription = "Norva applet";
    S.Repair = false;
    S.VelkSerial = VelkSerial;
    S.BootVersion = 0x00010004;
    S.BootCrc = 0x1B00C0DE;
    S.FirmwareVersion = 0x00020007;
    S.FirmwareCrc = 0x2F00C0DE;
    S.LockBits = 0x3F;
    return S;
}

// The applet version the card in Reader answers: SELECT the applet, then
// its version command; none when it does not answer (after a failed update,
// say). Resets the card on leaving, so that the program finds it as inserted.
std::optional<uint16_t> AppletVersion(const std::string& Reader) {
    SCARDCONTEXT Context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context) != SCARD_S_SUCCESS)
        return std::nullopt;
    SCARDHANDLE Card = 0;
    DWORD Protocol = 0;
    LONG R = SCardConnect(Context, Reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &Card,
                          &Protocol);
    std::vector<uint8_t> Answer(258);
    auto Send = [&](const std::string& Apdu) {
        const std::vector<uint8_t> Cmd = *simcodec::FromHex(Apdu);
        DWORD Len = static_cast<DWORD>(Answer.size());
        if (R == SCARD_S_SUCCESS)
            R = SCardTransmit(Card, SCARD_PCI_T0, Cmd.data(), static_cast<DWORD>(Cmd.size()),
                              nullptr, Answer.data(), &Len);
        return R == SCARD_S_SUCCESS && Len >= 2 && Answer[Len - 2] == 0x90 && Answer[Len - 1] == 0
                   ? static_cast<size_t>(Len)
                   : size_t{0};
    };
    const bool Selected = Send("00A404000B" + std::string(AppletAid)) == 2;
    const size_t Len = Selected ? Send("1006000022") : 0;
    if (R == SCARD_S_SUCCESS)
        SCardDisconnect(Card, SCARD_RESET_CARD);
    SCardReleaseContext(Context);
    if (Len != 36)
        return std::nullopt;
    return static_cast<uint16_t>(Answer[0] << 8 | Answer[1]);
}

std::string Version(std::optional<uint16_t> V) {
    if (!V)
        return "none";
    char Text[8];
    std::snprintf(Text, sizeof Text, "%04X", *V);
    return Text;
}

// The stop signals, blocked from the start so that only the waits below
// see them (threads and children inherit the mask; children reset it).
sigset_t StopSignals() {
    sigset_t S;
    sigemptyset(&S);
    for (int Sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&S, Sig);
    return S;
}

// Starts Argv with Env in Folder, in a process group of its own that dies
// with this process; Out receives its standard output when given.
pid_t Spawn(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
            const std::string& Folder, const std::string& Out = "") {
    std::vector<std::string> A = Argv, E = Env;
    const std::vector<char*> ArgP = nvtest::CStrings(A), EnvP = nvtest::CStrings(E);
    const pid_t Parent = getpid();
    const pid_t Child = fork();
    if (Child < 0)
        throw std::runtime_error("cannot start " + Argv[0]);
    if (Child == 0) {
        if (!nvtest::PrepareChild(Parent))
            _exit(127);
        if (!Out.empty()) {
            const int Fd = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (Fd < 0 || dup2(Fd, 1) < 0)
                _exit(127);
        }
        if (chdir(Folder.c_str()) != 0)
            _exit(127);
        execve(ArgP[0], ArgP.data(), EnvP.data());
        _exit(127);
    }
    setpgid(Child, Child);
    return Child;
}

// Waits for the child; a stop signal or the bound end its group first.
// Gives the child's wait status.
int Await(pid_t Child, std::optional<std::chrono::seconds> Bound) {
    const sigset_t Stop = StopSignals();
    const auto Deadline = std::chrono::steady_clock::now() + Bound.value_or(std::chrono::hours(0));
    int Status = 0;
    std::string Why;
    for (;;) {
        if (waitpid(Child, &Status, WNOHANG) == Child)
            return Status;
        timespec Tick{0, 50 * 1000 * 1000};
        const int Sig = sigtimedwait(&Stop, nullptr, &Tick);
        if (Sig > 0)
            Why = std::string("interrupted (") + strsignal(Sig) + ")";
        else if (Bound && std::chrono::steady_clock::now() > Deadline)
            Why = "the program still ran after " + std::to_string(Bound->count()) + " s";
        if (Why.empty())
            continue;
        kill(-Child, SIGTERM);
        for (int I = 0; I < 60 && waitpid(Child, &Status, WNOHANG) != Child; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(-Child, SIGKILL);
        waitpid(Child, &Status, 0);
        throw TFailed(Sig > 0 ? 130 : 1, Why);
    }
}

// The VelkLib the program would load with Env, as the dynamic loader
// resolves it.
std::string DeviceLibrary(const std::vector<std::string>& Env, const std::string& Scratch) {
    std::vector<std::string> Trace = Env;
    Trace.push_back("LD_TRACE_LOADED_OBJECTS=1");
    const std::string Out = Scratch + "/loader.txt";
    const int Status =
        Await(Spawn({NV_PROGRAM}, Trace, NV_SOURCE_DIR, Out), std::chrono::seconds(60));
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        throw TFailed(1, "cannot learn which libraries " NV_PROGRAM " loads");
    std::ifstream In(Out);
    for (std::string Line; std::getline(In, Line);) {
        const size_t At = Line.find("libVelkLib.so");
        const size_t Arrow = Line.find(" => ");
        if (At == std::string::npos || Arrow == std::string::npos)
            continue;
        const std::string Path = Line.substr(Arrow + 4, Line.find(" (") - Arrow - 4);
        std::error_code Ec;
        return fs::canonical(Path, Ec).string();
    }
    return {};
}

// The parallel ports that step 4's search reached, by the reset pulse on
// their control registers (base + 2) in the device log, in the order of the
// search.
std::string PortsReached(const std::string& DeviceLog) {
    std::string Reached;
    std::ifstream In(DeviceLog);
    for (std::string Line; std::getline(In, Line);)
        for (const char* Port : {"0x378", "0x278", "0x3BC"}) {
            char Control[16];
            std::snprintf(Control, sizeof Control, " out 0x%04lX ",
                          std::strtol(Port, nullptr, 16) + 2);
            if (Line.find(Control) != std::string::npos && Reached.find(Port) == std::string::npos)
                Reached += std::string(Reached.empty() ? "" : ", ") + Port;
        }
    return Reached.empty() ? "none" : Reached;
}

void WriteServerLog(const TUpdateServerSim& Server, const std::string& File) {
    std::ofstream Out(File, std::ios::trunc);
    for (const TSimRequest& R : Server.Requests())
        Out << SimRequestLine(R);
}

int Run(const std::string& Shots, bool Window) {
    const auto Began = std::chrono::steady_clock::now();
    const std::string World = fs::temp_directory_path().string();
    std::printf("demo: the world lives in %s\n", World.c_str());

    const std::string DeviceScenario = World + "/device.scenario";
    const std::string DeviceLog = World + "/device.log";
    std::ofstream(DeviceScenario) << "lpt.base = 0x3BC\nlpt.serial = " << VelkSerial
                                  << "\nlog = " << DeviceLog << "\n";

    nvtest::TWorldSetup Setup;
    Setup.Card = Card;
    Setup.Server = Session();
    nvtest::TTestWorld W(Setup);
    const std::string Registry = W.UseRegistry();
    const std::string Sandbox = W.Sandbox().Folder();
    const std::string Reader = W.Sandbox().ReaderName(0);
    const std::string ServerLog = World + "/server.log";

    const std::optional<uint16_t> Before = AppletVersion(Reader);
    if (!Before)
        throw std::runtime_error("the card in " + Reader + " does not tell its applet version");
    std::printf("demo: private pcscd with the Norva card in \"%s\": applet version %s\n",
                Reader.c_str(), Version(Before).c_str());
    std::printf("demo: update server simulator on %s\n", W.Server().Address().c_str());
    std::printf("demo: Velk device simulator (VelkLibSim) with the device on port 0x3BC\n");
    std::printf("demo: settings %s, registry %s\n", W.SettingsFile().c_str(), Registry.c_str());
    std::printf("demo: logs: pcscd %s/pcscd.log, card %s/card0.log, device %s, server %s\n",
                Sandbox.c_str(), Sandbox.c_str(), DeviceLog.c_str(), ServerLog.c_str());

    std::vector<std::string> Extra = {"LD_LIBRARY_PATH=" NV_VELKSIM_DIR,
                                      "VELKSIM_SCENARIO=" + DeviceScenario,
                                      "LD_PRELOAD=" NV_DRIVER};
    if (!Window)
        Extra.insert(Extra.end(),
                     {"QT_QPA_PLATFORM=offscreen", "NVDEMO_DRIVE=1", "NVDEMO_SHOTS=" + Shots});
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // Qt wants a private runtime folder; without one it makes its own.
        const std::string Runtime = World + "/runtime";
        fs::create_directories(Runtime);
        fs::permissions(Runtime, fs::perms::owner_all);
        Extra.push_back("XDG_RUNTIME_DIR=" + Runtime);
    }
    const std::vector<std::string> Env = nvtest::ChildEnvironment({}, Extra);

    // The program's run path names the product library, which drives real
    // ports: run only what loads the simulator.
    const std::string Library = DeviceLibrary(Env, World);
    std::error_code Ec;
    const std::string SimDir = fs::canonical(NV_VELKSIM_DIR, Ec).string();
    if (Library.empty() || fs::path(Library).parent_path() != SimDir)
        throw TFailed(1, "the program would load the device library \"" + Library +
                             "\", not VelkLibSim from " + SimDir + "; refusing to run it");
    std::printf("demo: the program loads %s\n", Library.c_str());

    if (!Window)
        // Pictures of an earlier run must not pass for this one's.
        for (const std::string Name :
             {"step1", "step2", "step3", "step4", "step5", "step6", "wizard-steps"})
            fs::remove(Shots + "/" + Name + ".png", Ec);
    if (Window)
        std::printf("demo: running " NV_PROGRAM " in a window; click through the six steps\n");
    else
        std::printf("demo: running " NV_PROGRAM
                    " on Qt's offscreen platform, driven by the demo\n");
    std::fflush(stdout);
    // The world's folder goes with the demo; the logs stay with the pictures,
    // also when the run is cut short.
    const std::string Logs = Shots + "/logs";
    const auto KeepLogs = [&] {
        WriteServerLog(W.Server(), ServerLog);
        fs::create_directories(Logs, Ec);
        for (const auto& [From, To] :
             std::vector<std::pair<std::string, std::string>>{{Sandbox + "/pcscd.log", "pcscd.log"},
                                                              {Sandbox + "/card0.log", "card.log"},
                                                              {DeviceLog, "device.log"},
                                                              {ServerLog, "server.log"}})
            fs::copy_file(From, Logs + "/" + To, fs::copy_options::overwrite_existing, Ec);
        std::printf("demo: logs kept in %s (pcscd.log, card.log, device.log, server.log)\n",
                    Logs.c_str());
    };
    int Status = 0;
    try {
        Status = Await(Spawn({NV_PROGRAM}, Env, NV_SOURCE_DIR),
                       Window ? std::nullopt : std::optional(RunBound));
    } catch (const TFailed&) {
        KeepLogs();
        throw;
    }

    // A card that no longer answers must not hide a failed step's exit code
    // or the logs.
    const std::optional<uint16_t> After = AppletVersion(Reader);
    std::printf("demo: step 4's search reached the ports %s\n", PortsReached(DeviceLog).c_str());
    std::printf("demo: card applet version %s before, %s after\n", Version(Before).c_str(),
                Version(After).c_str());
    KeepLogs();

    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
        // The demo's user has named the failing step already.
        const int Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        throw TFailed(Code == 3 ? 3 : 1,
                      "the program ended with " + (WIFEXITED(Status)
                                                       ? "exit code " + std::to_string(Code)
                                                       : std::string("a signal")));
    }
    if (Window && After != NewApplet)
        throw TFailed(3, "the card still holds applet version " + Version(After) +
                             ": the session did not end step 5 (update)");
    if (!Window) {
        for (int Step = 1; Step <= 6; ++Step)
            if (!fs::exists(Shots + "/step" + std::to_string(Step) + ".png"))
                throw TFailed(3, "step " + std::to_string(Step) + " was never done");
        if (After != NewApplet)
            throw TFailed(3, "step 5 (update) failed: the card holds applet version " +
                                 Version(After) + ", not " + Version(NewApplet));
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
    std::printf("demo: done in %.1f s\n", Seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const sigset_t Stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
    std::string Shots = "demo-shots";
    bool Window = false;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        if (A == "--shots" && I + 1 < argc) {
            Shots = argv[++I];
        } else if (A == "--window") {
            Window = true;
        } else {
            std::fprintf(stderr, "usage: nvdemo [--shots DIR] [--window]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        fs::create_directories(Shots);
        Shots = fs::absolute(Shots).lexically_normal().string();
        return Run(Shots, Window);
    } catch (const TFailed& E) {
        std::printf("demo: %s\n", E.what());
        return E.Code;
    } catch (const std::exception& E) {
        std::printf("demo: the world could not be set up: %s\n", E.what());
        return 1;
    }
}

// nvdemo [--shots DIR] [--window] [--language NAME]
//
// The demo's world and its run of the real program (started by
// scripts/demo, which gives it a fresh TMPDIR to keep everything in): a
// private pcscd with the virtual Norva card at an old applet version, the
// update server simulator running the whole session, the Velk device
// simulator (VelkLibSim) with the device on the parallel port 0x3BC, the
// program's settings and registry. Then it runs NVUpdater: with --window
// for a person to click through, else on Qt's offscreen platform, driven
// through the six steps by the demo's user (DemoDriver.cpp) loaded into it,
// in the language NAME (a language file's name without "lng"; default
// English). In a window the server takes whichever language the person
// picks. It prints the card's applet version before and after and where the
// logs are; everything it started ends with it, also on SIGINT, SIGTERM,
// SIGHUP, SIGQUIT.
//
// Exit codes: 0 done; 1 the world or a check failed; 2 a bad command line;
// 3 a step failed; 128 + N ended by signal N.

#include <winscard.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
// Language: the one the demo's user picks, none for a person's own pick.
TSimScenario Session(std::optional<std::string> Language) {
    TSimScenario S;
    S.CardSerial = CardSerial;
    S.Personalizer = nvtest::MakerPersonalizer;
    S.Language = Language;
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
constexpr int StopSignalList[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t StopSignals() {
    sigset_t S;
    sigemptyset(&S);
    for (int Sig : StopSignalList)
        sigaddset(&S, Sig);
    return S;
}

// The stop signal first taken (0: none yet).
int Stopped = 0;

// Takes a stop signal that comes within Wait, the first one counting.
void TakeStop(timespec Wait) {
    const sigset_t Stop = StopSignals();
    const int Sig = sigtimedwait(&Stop, nullptr, &Wait);
    if (Sig > 0 && !Stopped)
        Stopped = Sig;
}

TFailed Interrupted() {
    return TFailed(128 + Stopped, std::string("interrupted (") + strsignal(Stopped) + ")");
}

// Takes a stop signal that came meanwhile, while nothing waited for one: the
// demo then ends here with 128 + its number.
void CheckStop() {
    TakeStop({0, 0});
    if (Stopped)
        throw Interrupted();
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
    const auto Deadline = std::chrono::steady_clock::now() + Bound.value_or(std::chrono::hours(0));
    int Status = 0;
    for (;;) {
        if (waitpid(Child, &Status, WNOHANG) == Child)
            return Status;
        TakeStop({0, 50 * 1000 * 1000});
        const bool Late = Bound && std::chrono::steady_clock::now() > Deadline;
        if (!Stopped && !Late)
            continue;
        kill(-Child, SIGTERM);
        for (int I = 0; I < 60 && waitpid(Child, &Status, WNOHANG) != Child; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(-Child, SIGKILL);
        waitpid(Child, &Status, 0);
        if (Stopped)
            throw Interrupted();
        throw TFailed(1, "the program still ran after " + std::to_string(Bound->count()) + " s");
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

struct TOptions {
    std::string Shots = "demo-shots";
    bool Window = false;
    std::string Language = "lngEnglish"; // of the demo's user
};

// The run in the world; the logs it names are written by the world and by Run.
void RunIn(nvtest::TTestWorld& W, const TOptions& O, const std::string& World,
           const std::string& DeviceScenario, const std::string& DeviceLog,
           const std::string& ServerLog) {
    const std::string& Shots = O.Shots;
    const bool Window = O.Window;
    const std::string Registry = W.UseRegistry();
    const std::string Sandbox = W.Sandbox().Folder();
    const std::string Reader = W.Sandbox().ReaderName(0);
    CheckStop();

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
        Extra.insert(Extra.end(), {"QT_QPA_PLATFORM=offscreen", "NVDEMO_DRIVE=1",
                                   "NVDEMO_SHOTS=" + Shots, "NVDEMO_LANGUAGE=" + O.Language});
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
        std::printf("demo: running " NV_PROGRAM
                    " in a window; click through the six steps (Connect on step 4)\n");
    else
        std::printf("demo: running " NV_PROGRAM
                    " on Qt's offscreen platform, driven by the demo\n");
    std::fflush(stdout);
    CheckStop();
    const int Status = Await(Spawn({NV_PROGRAM}, Env, NV_SOURCE_DIR),
                             Window ? std::nullopt : std::optional(RunBound));

    // A card that no longer answers must not hide a failed step's exit code
    // or the logs.
    const std::optional<uint16_t> After = AppletVersion(Reader);
    std::printf("demo: step 4's search reached the ports %s\n", PortsReached(DeviceLog).c_str());
    std::printf("demo: card applet version %s before, %s after\n", Version(Before).c_str(),
                Version(After).c_str());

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
}

// Copies the logs out of the world, which goes with the demo, to Logs; says
// only what was kept.
void KeepLogs(const std::vector<std::pair<std::string, std::string>>& Files,
              const std::string& Logs) {
    std::error_code Ec;
    fs::create_directories(Logs, Ec);
    std::string Kept, Lost;
    for (const auto& [From, To] : Files) {
        if (!fs::exists(From))
            continue; // not made yet when the run was cut short
        // The first error stops the copying; what is left is lost.
        if (!Ec)
            fs::copy_file(From, Logs + "/" + To, fs::copy_options::overwrite_existing, Ec);
        std::string& List = Ec ? Lost : Kept;
        List += List.empty() ? To : ", " + To;
    }
    if (!Kept.empty())
        std::printf("demo: logs kept in %s (%s)\n", Logs.c_str(), Kept.c_str());
    if (!Lost.empty())
        std::printf("demo: cannot keep the logs (%s) in %s: %s\n", Lost.c_str(), Logs.c_str(),
                    Ec.message().c_str());
}

void Run(const TOptions& O) {
    const auto Began = std::chrono::steady_clock::now();
    const std::string World = fs::temp_directory_path().string();
    std::printf("demo: the world lives in %s\n", World.c_str());

    const std::string DeviceScenario = World + "/device.scenario";
    const std::string DeviceLog = World + "/device.log";
    const std::string ServerLog = World + "/server.log";
    std::ofstream(DeviceScenario) << "lpt.base = 0x3BC\nlpt.serial = " << VelkSerial
                                  << "\nlog = " << DeviceLog << "\n";

    nvtest::TWorldSetup Setup;
    Setup.Card = Card;
    Setup.Server = Session(O.Window ? std::nullopt : std::optional(O.Language));
    nvtest::TTestWorld W(Setup);

    std::exception_ptr Failure;
    try {
        RunIn(W, O, World, DeviceScenario, DeviceLog, ServerLog);
    } catch (...) {
        Failure = std::current_exception();
    }
    const std::string Sandbox = W.Sandbox().Folder();
    WriteServerLog(W.Server(), ServerLog);
    KeepLogs({{Sandbox + "/pcscd.log", "pcscd.log"},
              {Sandbox + "/card0.log", "card.log"},
              {DeviceLog, "device.log"},
              {ServerLog, "server.log"}},
             O.Shots + "/logs");
    if (Failure)
        std::rethrow_exception(Failure);
    CheckStop();
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
    std::printf("demo: done in %.1f s\n", Seconds);
}

// Why Folder cannot take the pictures and logs; empty when it can.
std::string Unwritable(const std::string& Folder) {
    std::error_code Ec;
    fs::create_directories(Folder, Ec);
    if (Ec)
        return "cannot make the pictures folder " + Folder + ": " + Ec.message();
    std::string Probe = Folder + "/.nvdemo-XXXXXX";
    const int Fd = mkstemp(Probe.data());
    if (Fd < 0)
        return "cannot write the pictures folder " + Folder + ": " + std::strerror(errno);
    close(Fd);
    unlink(Probe.c_str());
    return {};
}

} // namespace

int main(int argc, char** argv) {
    const sigset_t Stop = StopSignals();
    // Inherited as ignored (a background job of a script), they would be
    // lost even while blocked.
    for (int Sig : StopSignalList)
        signal(Sig, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
    TOptions O;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        if (A == "--shots" && I + 1 < argc) {
            O.Shots = argv[++I];
        } else if (A == "--language" && I + 1 < argc) {
            O.Language = std::string("lng") + argv[++I];
        } else if (A == "--window") {
            O.Window = true;
        } else {
            std::fprintf(stderr, "usage: nvdemo [--shots DIR] [--window] [--language NAME]\n");
            return 2;
        }
    }
    std::error_code Ec;
    if (!fs::is_regular_file(std::string(NV_SOURCE_DIR "/lang/") + O.Language + ".ini", Ec)) {
        std::fprintf(stderr, "nvdemo: no language %s (a file lang/lngNAME.ini names one)\n",
                     O.Language.substr(3).c_str());
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        O.Shots = fs::absolute(O.Shots).lexically_normal().string();
        if (const std::string Why = Unwritable(O.Shots); !Why.empty()) {
            std::printf("demo: %s (--shots DIR names another)\n", Why.c_str());
            return 1;
        }
        Run(O);
        // A stop during the last teardown must not pass for a whole run.
        CheckStop();
        return 0;
    } catch (const TFailed& E) {
        std::printf("demo: %s\n", E.what());
        return E.Code;
    } catch (const std::exception& E) {
        std::printf("demo: the world could not be set up: %s\n", E.what());
        return 1;
    }
}

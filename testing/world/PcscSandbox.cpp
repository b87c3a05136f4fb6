#include "PcscSandbox.h"

#include <winscard.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ChildProcess.h"

namespace fs = std::filesystem;

namespace nvtest {

namespace {

const char* const DriverDir = "/usr/lib/pcsc/drivers";
const char* const VpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

std::string Env(const char* Name, const char* Default) {
    const char* V = std::getenv(Name);
    return V && *V ? V : Default;
}

// Folders for sockets and logs: $TMPDIR unless it lies under /run, which the
// daemon gets a fresh one of.
std::string TempRoot() {
    std::string T = Env("TMPDIR", "/tmp");
    if (T.rfind("/run", 0) == 0 || T.size() > 60)
        T = "/tmp";
    return T;
}

// The socket path of this process, set before any PC/SC call can happen.
const std::string& SocketDir() {
    static const std::string Dir = [] {
        std::random_device R;
        char Name[64];
        std::snprintf(Name, sizeof Name, "/nvpcsc-%ld-%08x", static_cast<long>(getpid()),
                      static_cast<unsigned>(R()));
        return TempRoot() + Name;
    }();
    return Dir;
}

std::string SocketPath() {
    return SocketDir() + "/pcscd.comm";
}

const bool SocketNameSet = [] {
    setenv("PCSCLITE_CSOCK_NAME", SocketPath().c_str(), 1);
    return true;
}();

bool SandboxAlive = false;

std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

bool PortFree(uint16_t Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        return false;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_ANY); // vpcd binds the wildcard address
    const bool Ok = bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    close(Fd);
    return Ok;
}

// A port P with P + 1 also free, for the two slots of vpcd. Another process
// may still take one before pcscd binds it; the caller retries then.
uint16_t FreePortPair() {
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
        const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t Len = sizeof A;
        uint16_t P = 0;
        if (Fd >= 0 && bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
            getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
            P = ntohs(A.sin_port);
        if (Fd >= 0)
            close(Fd);
        if (P != 0 && P < 65535 && PortFree(P) && PortFree(static_cast<uint16_t>(P + 1)))
            return P;
    }
    throw std::runtime_error("PC/SC sandbox: no two free adjacent ports");
}

// Async-signal-safe number formatting for the child after fork.
void PutNumber(char* Out, long V) {
    char Digits[24];
    int N = 0;
    do {
        Digits[N++] = static_cast<char>('0' + V % 10);
        V /= 10;
    } while (V > 0);
    while (N > 0)
        *Out++ = Digits[--N];
    *Out = '\0';
}

void SayInChild(int Fd, const char* Text) {
    if (write(Fd, Text, std::strlen(Text)) < 0) {
    }
}

// The exit code of a daemon child that could not be made private.
constexpr int NotPrivate = 126;

bool WriteInChild(const char* File, const char* Text) {
    const int Fd = open(File, O_WRONLY | O_CLOEXEC);
    const bool Ok = Fd >= 0 && write(Fd, Text, std::strlen(Text)) == ssize_t(std::strlen(Text));
    if (Fd >= 0)
        close(Fd);
    return Ok;
}

// In a user namespace just made: this user and group as themselves, so that
// the daemon runs as before, only with mounts of its own.
bool MapSelfInChild(uid_t Uid, gid_t Gid) {
    char Map[64];
    const auto Line = [&Map](long Id) {
        PutNumber(Map, Id);
        const std::size_t N = std::strlen(Map);
        Map[N] = ' ';
        PutNumber(Map + N + 1, Id);
        std::strcat(Map, " 1\n");
        return Map;
    };
    return WriteInChild("/proc/self/setgroups", "deny") &&
           WriteInChild("/proc/self/gid_map", Line(Gid)) &&
           WriteInChild("/proc/self/uid_map", Line(Uid));
}

// Keeps the daemon away from everything of the host it could touch: a /run
// of its own (pid file, no system socket) and no USB reader drivers, so that
// no real reader is ever opened. Needs a mount namespace; without root it
// comes with a user namespace. False, with the reason in the log, when the
// system allows neither: the daemon must not run then.
bool IsolateInChild(int Log, const std::string& Empty, const std::vector<std::string>& Bundles) {
    const uid_t Uid = getuid();
    const gid_t Gid = getgid();
    if (unshare(CLONE_NEWNS) != 0 &&
        (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !MapSelfInChild(Uid, Gid))) {
        SayInChild(Log, "sandbox: pcscd cannot be made private: this system allows its user "
                        "neither a mount namespace nor a user namespace\n");
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        SayInChild(Log, "sandbox: pcscd cannot be made private: cannot mount a /run of its own\n");
        return false;
    }
    for (const std::string& B : Bundles)
        if (mount(Empty.c_str(), B.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            SayInChild(Log, "sandbox: pcscd cannot be made private: cannot hide the reader "
                            "driver bundles\n");
            return false;
        }
    return true;
}

void KillGroup(pid_t& Pid, std::chrono::milliseconds Grace) {
    if (Pid <= 0)
        return;
    kill(-Pid, SIGTERM);
    const auto Deadline = std::chrono::steady_clock::now() + Grace;
    for (;;) {
        int Status;
        const pid_t R = waitpid(Pid, &Status, WNOHANG);
        if (R == Pid || (R < 0 && errno == ECHILD))
            break;
        if (std::chrono::steady_clock::now() >= Deadline) {
            kill(-Pid, SIGKILL);
            waitpid(Pid, &Status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the group may have left behind.
    kill(-Pid, SIGKILL);
    Pid = -1;
}

// Folders of test processes that were killed before they could clean up:
// their names carry the pid, and everything such a process started died
// with it.
void SweepLeftovers() {
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(TempRoot(), Ec)) {
        const std::string Name = E.path().filename().string();
        std::size_t At = 0;
        if (Name.rfind("nvpcsc-", 0) == 0)
            At = 7;
        else if (Name.rfind("nvsandbox-", 0) == 0)
            At = 10;
        else
            continue;
        char* End = nullptr;
        const long Pid = std::strtol(Name.c_str() + At, &End, 10);
        if (*End == '-' && Pid > 0 && Pid != getpid() && kill(static_cast<pid_t>(Pid), 0) != 0 &&
            errno == ESRCH)
            fs::remove_all(E.path(), Ec);
    }
}

bool Exited(pid_t Pid, int* Status = nullptr) {
    int S;
    return waitpid(Pid, Status ? Status : &S, WNOHANG) == Pid;
}

} // namespace

TPcscSandbox::TPcscSandbox() {
    (void)SocketNameSet;
    if (SandboxAlive)
        throw std::logic_error("PC/SC sandbox: only one at a time per process");
    SweepLeftovers();
    // The pid in the name lets a later sandbox sweep the folder away when
    // this process is killed before its destructor runs.
    FDir = std::make_unique<TTempDir>(TempRoot(), "nvsandbox-" + std::to_string(getpid()) + "-");
    FFolder = FDir->Path().string();
    fs::create_directories(FFolder + "/conf");
    fs::create_directories(FFolder + "/empty");
    fs::create_directories(SocketDir());
    SandboxAlive = true;

    try {
        std::string Why;
        for (int Attempt = 0;; ++Attempt) {
            FPort = FreePortPair();
            StartDaemon();
            if (ReadersUp(std::chrono::seconds(10), Why))
                break;
            StopDaemon();
            if (Attempt == 2)
                throw std::runtime_error("PC/SC sandbox: pcscd did not come up: " + Why +
                                         "\n--- pcscd log ---\n" + DaemonLog());
        }
    } catch (...) {
        StopDaemon();
        std::error_code Ignored;
        fs::remove_all(SocketDir(), Ignored);
        SandboxAlive = false;
        throw;
    }
}

TPcscSandbox::~TPcscSandbox() {
    if (RunFailed && RunFailed()) {
        // What the daemon and the cards saw is what explains a failure.
        for (int S = 0; S < cSlots; ++S) {
            const std::string Log = ReadFile(CardFile(S, ".log"));
            const std::string Err = ReadFile(CardFile(S, ".err"));
            if (!Log.empty() || !Err.empty())
                std::fprintf(stderr, "--- card %d ---\n%s%s", S, Log.c_str(), Err.c_str());
        }
        std::fprintf(stderr, "--- pcscd log ---\n%s\n", DaemonLog().c_str());
    }
    for (pid_t& C : FCards)
        KillGroup(C, std::chrono::seconds(2));
    StopDaemon();
    std::error_code Ignored;
    if (!Env("NVTEST_KEEP_SANDBOX", "").empty())
        FDir->Keep();
    fs::remove_all(SocketDir(), Ignored);
    SandboxAlive = false;
}

const std::string& TPcscSandbox::ReaderName(int Slot) const {
    return FReaders[Slot];
}

uint16_t TPcscSandbox::Port(int Slot) const {
    return static_cast<uint16_t>(FPort + Slot);
}

std::string TPcscSandbox::CardFile(int Slot, const char* Suffix) const {
    return FFolder + "/card" + std::to_string(Slot) + Suffix;
}

std::string TPcscSandbox::DaemonLog() const {
    return ReadFile(FFolder + "/pcscd.log");
}

void TPcscSandbox::StartDaemon() {
    {
        std::ofstream Conf(FFolder + "/conf/vpcd", std::ios::trunc);
        // The listening form: vpcd waits on PORT and PORT + 1 for the cards.
        Conf << "FRIENDLYNAME \"Virtual PCD\"\n"
             << "DEVICENAME   /dev/null:" << FPort << "\n"
             << "LIBPATH      " << VpcdDriver << "\n"
             << "CHANNELID    " << FPort << "\n";
    }
    if (!fs::exists(VpcdDriver))
        throw std::runtime_error(std::string("PC/SC sandbox: ") + VpcdDriver +
                                 " missing (package vsmartcard-vpcd)");

    std::vector<std::string> Bundles;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(DriverDir, Ec))
        if (E.path().extension() == ".bundle" && E.is_directory())
            Bundles.push_back(E.path().string());

    // Socket activation, as systemd does it: the listening socket as fd 3,
    // LISTEN_FDS=1 and LISTEN_PID the daemon's own pid.
    const std::string Socket = SocketPath();
    unlink(Socket.c_str());
    const int Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    if (Listener < 0 || Socket.size() >= sizeof A.sun_path)
        throw std::runtime_error("PC/SC sandbox: cannot make the socket " + Socket);
    std::memcpy(A.sun_path, Socket.c_str(), Socket.size() + 1);
    if (bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(Listener, 64) != 0) {
        const std::string Why = std::strerror(errno);
        close(Listener);
        throw std::runtime_error("PC/SC sandbox: cannot listen on " + Socket + ": " + Why);
    }
    chmod(Socket.c_str(), 0666);

    const std::string Pcscd = Env("NVTEST_PCSCD", "/usr/sbin/pcscd");
    const std::string Conf = FFolder + "/conf";
    const std::string Empty = FFolder + "/empty";
    std::vector<std::string> Args = {"pcscd", "--foreground", "--config", Conf};
    if (!Env("NVTEST_PCSCD_DEBUG", "").empty())
        Args.push_back("--debug");
    const std::vector<char*> Argv = CStrings(Args);

    std::vector<std::string> EnvStrings;
    for (char** E = environ; *E; ++E)
        if (std::strncmp(*E, "LISTEN_", 7) != 0)
            EnvStrings.emplace_back(*E);
    EnvStrings.emplace_back("LISTEN_FDS=1");
    std::vector<char*> Envp;
    for (std::string& S : EnvStrings)
        Envp.push_back(S.data());
    char ListenPid[48] = "LISTEN_PID=";
    Envp.push_back(ListenPid);
    Envp.push_back(nullptr);

    const int Log =
        open((FFolder + "/pcscd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t Parent = getpid();

    const pid_t Child = fork();
    if (Child < 0) {
        close(Listener);
        close(Log);
        close(Null);
        throw std::runtime_error("PC/SC sandbox: fork failed");
    }
    if (Child == 0) {
        if (!PrepareChild(Parent))
            _exit(127);
        if (!IsolateInChild(Log, Empty, Bundles))
            _exit(NotPrivate);
        dup2(Null, 0);
        dup2(Log, 1);
        dup2(Log, 2);
        if (Listener == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(Listener, 3);
        }
        close_range(4, ~0U, 0);
        PutNumber(ListenPid + std::strlen("LISTEN_PID="), static_cast<long>(getpid()));
        execve(Pcscd.c_str(), Argv.data(), Envp.data());
        SayInChild(2, "sandbox: cannot run pcscd\n");
        _exit(127);
    }
    setpgid(Child, Child);
    FDaemon = Child;
    close(Listener);
    close(Log);
    close(Null);
}

void TPcscSandbox::StopDaemon() {
    if (FHasContext) {
        SCardReleaseContext(static_cast<SCARDCONTEXT>(FContext));
        FHasContext = false;
    }
    KillGroup(FDaemon, std::chrono::seconds(3));
    unlink(SocketPath().c_str());
}

bool TPcscSandbox::ReadersUp(std::chrono::milliseconds Timeout, std::string& Why) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    Why = "no answer";
    for (;;) {
        int Status = 0;
        if (Exited(FDaemon, &Status)) {
            FDaemon = -1;
            if (WIFEXITED(Status) && WEXITSTATUS(Status) == NotPrivate) {
                // Trying again cannot help.
                const std::string Log = DaemonLog();
                const std::size_t At = Log.rfind("sandbox: ");
                const std::string Reason = At == std::string::npos
                                               ? "pcscd cannot be made private"
                                               : Log.substr(At + 9, Log.find('\n', At) - At - 9);
                throw std::runtime_error("PC/SC sandbox: " + Reason);
            }
            Why = "pcscd exited";
            return false;
        }
        if (!FHasContext) {
            SCARDCONTEXT C = 0;
            const LONG R = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &C);
            if (R == SCARD_S_SUCCESS) {
                FContext = static_cast<std::uintptr_t>(C);
                FHasContext = true;
            } else {
                Why = pcsc_stringify_error(R);
            }
        }
        if (FHasContext) {
            char* List = nullptr;
            DWORD Size = SCARD_AUTOALLOCATE;
            const LONG R = SCardListReaders(static_cast<SCARDCONTEXT>(FContext), nullptr,
                                            reinterpret_cast<LPSTR>(&List), &Size);
            std::vector<std::string> Names;
            if (R == SCARD_S_SUCCESS) {
                for (const char* P = List; *P; P += std::strlen(P) + 1)
                    Names.emplace_back(P);
                SCardFreeMemory(static_cast<SCARDCONTEXT>(FContext), List);
            }
            if (Names.size() == cSlots) {
                for (int S = 0; S < cSlots; ++S)
                    FReaders[S] = Names[static_cast<std::size_t>(S)];
                return true;
            }
            Why = std::to_string(Names.size()) + " readers";
        }
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TPcscSandbox::WaitForCard(int Slot, bool Present, std::chrono::milliseconds Timeout) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    SCARD_READERSTATE State{};
    State.szReader = FReaders[Slot].c_str();
    State.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
        const DWORD Wait = State.dwCurrentState == SCARD_STATE_UNAWARE
                               ? 0
                               : static_cast<DWORD>(std::max<long>(0, Left.count()));
        const LONG R = SCardGetStatusChange(static_cast<SCARDCONTEXT>(FContext), Wait, &State, 1);
        if (R == SCARD_S_SUCCESS) {
            const DWORD S = State.dwEventState;
            const bool Has = (S & SCARD_STATE_PRESENT) && !(S & SCARD_STATE_MUTE);
            const bool None = (S & SCARD_STATE_EMPTY) != 0;
            if (Present ? Has : None)
                return true;
            State.dwCurrentState = S & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        } else if (R != static_cast<LONG>(SCARD_E_TIMEOUT)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
    }
}

void TPcscSandbox::InsertCard(int Slot, const std::string& Scenario) {
    if (Slot < 0 || Slot >= cSlots)
        throw std::out_of_range("PC/SC sandbox: no slot " + std::to_string(Slot));
    RemoveCard(Slot);
    const std::string ScenarioFile = CardFile(Slot, ".scenario");
    std::ofstream(ScenarioFile, std::ios::trunc) << Scenario;
    std::ofstream(CardFile(Slot, ".log"), std::ios::trunc);
    const std::string Program = Env("NVTEST_VCARD", NVTEST_VCARD_PATH);
    const std::string PortText = std::to_string(Port(Slot));
    const std::string LogFile = CardFile(Slot, ".log");
    std::vector<std::string> Args = {"vcard",      "--port", PortText, "--scenario",
                                     ScenarioFile, "--log",  LogFile};
    const std::vector<char*> Argv = CStrings(Args);
    const int Err =
        open(CardFile(Slot, ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t Parent = getpid();
    const pid_t Child = fork();
    if (Child < 0) {
        close(Err);
        throw std::runtime_error("PC/SC sandbox: fork failed");
    }
    if (Child == 0) {
        if (!PrepareChild(Parent))
            _exit(127);
        dup2(Err, 1);
        dup2(Err, 2);
        close_range(3, ~0U, 0);
        execve(Program.c_str(), Argv.data(), environ);
        SayInChild(2, "sandbox: cannot run vcard\n");
        _exit(127);
    }
    setpgid(Child, Child);
    close(Err);
    FCards[Slot] = Child;
    // Bounded, and cut short when the card program gives up (a bad scenario).
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool Up = false;
    while (!Up && std::chrono::steady_clock::now() < Deadline) {
        Up = WaitForCard(Slot, true, std::chrono::milliseconds(200));
        if (!Up && Exited(FCards[Slot])) {
            FCards[Slot] = -1;
            break;
        }
    }
    if (!Up) {
        KillGroup(FCards[Slot], std::chrono::seconds(2));
        throw std::runtime_error("PC/SC sandbox: the card in slot " + std::to_string(Slot) +
                                 " did not come up: " + ReadFile(CardFile(Slot, ".err")));
    }
}

void TPcscSandbox::RemoveCard(int Slot) {
    if (FCards[Slot] <= 0)
        return;
    KillGroup(FCards[Slot], std::chrono::seconds(2));
    if (!WaitForCard(Slot, false))
        throw std::runtime_error("PC/SC sandbox: reader " + FReaders[Slot] + " still holds a card");
}

std::vector<std::string> TPcscSandbox::CardLog(int Slot) const {
    std::vector<std::string> Lines;
    std::istringstream In(ReadFile(CardFile(Slot, ".log")));
    for (std::string L; std::getline(In, L);)
        Lines.push_back(L);
    return Lines;
}

std::vector<std::string> TPcscSandbox::CardCommands(int Slot) const {
    std::vector<std::string> Commands;
    for (const std::string& L : CardLog(Slot))
        if (L.rfind("> ", 0) == 0)
            Commands.push_back(L.substr(2));
    return Commands;
}

} // namespace nvtest

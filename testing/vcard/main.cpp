// vcard: a virtual smart card for the vpcd reader driver of vsmartcard.
//
//   vcard --port PORT [--scenario FILE] [--log FILE]
//
// Connects to the vpcd slot listening on 127.0.0.1:PORT and plays the card
// its scenario describes until the reader goes away or the scenario takes
// the card out. Every message of vpcd is a 2-byte big-endian length and then
// either one control byte (power off, power on, reset, ATR request) or a
// command APDU; the ATR and every APDU get an answer in the same framing.

#include "Card.h"
#include "Scenario.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vcard;

namespace {

constexpr uint8_t CtrlOff = 0;
constexpr uint8_t CtrlOn = 1;
constexpr uint8_t CtrlReset = 2;
constexpr uint8_t CtrlAtr = 4;

class TLog {
public:
    explicit TLog(const std::string& Path)
        : F(Path.empty() ? nullptr : std::fopen(Path.c_str(), "a")) {}
    ~TLog() {
        if (F)
            std::fclose(F);
    }
    // One line per event, flushed at once so that a test can read it while
    // the card still runs.
    void Line(const std::string& S) {
        if (!F)
            return;
        std::fprintf(F, "%s\n", S.c_str());
        std::fflush(F);
    }

private:
    std::FILE* F;
};

bool ReadAll(int Fd, uint8_t* Buf, std::size_t N) {
    while (N) {
        const ssize_t R = recv(Fd, Buf, N, 0);
        if (R < 0 && errno == EINTR)
            continue;
        if (R <= 0)
            return false;
        // vpcd writes the length and the APDU separately; a delayed ACK of
        // the first write would stall the second by tens of milliseconds.
        const int One = 1;
        setsockopt(Fd, IPPROTO_TCP, TCP_QUICKACK, &One, sizeof One);
        Buf += R;
        N -= static_cast<std::size_t>(R);
    }
    return true;
}

bool Send(int Fd, const Bytes& Payload) {
    Bytes Frame = {static_cast<uint8_t>(Payload.size() >> 8), static_cast<uint8_t>(Payload.size())};
    Frame = Cat(Frame, Payload);
    const uint8_t* P = Frame.data();
    std::size_t N = Frame.size();
    while (N) {
        const ssize_t R = send(Fd, P, N, MSG_NOSIGNAL);
        if (R < 0 && errno == EINTR)
            continue;
        if (R <= 0)
            return false;
        P += R;
        N -= static_cast<std::size_t>(R);
    }
    return true;
}

int ConnectLoopback(uint16_t Port, std::chrono::milliseconds Patience) {
    const auto Deadline = std::chrono::steady_clock::now() + Patience;
    for (;;) {
        const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0)
            return -1;
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
            const int One = 1;
            setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
            return Fd;
        }
        close(Fd);
        // vpcd may not listen yet while pcscd starts.
        if (std::chrono::steady_clock::now() >= Deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The card has left the reader: vpcd's next request (its presence poll, or
// the next APDU) must fail. vpcd takes an end of file, or a connection reset
// before the length of the answer, for an empty answer and reports a
// transmit of no bytes as done; it fails cleanly only when the connection
// breaks after the length. So the length comes, then a reset.
void FailAndLeave(int Fd) {
    const uint8_t Length[2] = {0x00, 0x02};
    send(Fd, Length, sizeof Length, MSG_NOSIGNAL);
    const linger Now = {1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Now, sizeof Now);
    close(Fd);
}

int Usage() {
    std::fprintf(stderr, "usage: vcard --port PORT [--scenario FILE] [--log FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long Port = 0;
    std::string ScenarioPath, LogPath;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        if (I + 1 >= argc)
            return Usage();
        if (A == "--port")
            Port = std::strtol(argv[++I], nullptr, 10);
        else if (A == "--scenario")
            ScenarioPath = argv[++I];
        else if (A == "--log")
            LogPath = argv[++I];
        else
            return Usage();
    }
    if (Port <= 0 || Port > 65535)
        return Usage();

    TScenario Scenario;
    if (!ScenarioPath.empty()) {
        std::ifstream In(ScenarioPath);
        if (!In) {
            std::fprintf(stderr, "vcard: cannot read %s\n", ScenarioPath.c_str());
            return 1;
        }
        std::stringstream Text;
        Text << In.rdbuf();
        try {
            Scenario = ReadScenario(Text.str());
        } catch (const std::exception& E) {
            std::fprintf(stderr, "vcard: %s: %s\n", ScenarioPath.c_str(), E.what());
            return 1;
        }
    }

    TLog Log(LogPath);
    TCard Card(std::move(Scenario), [&Log](const std::string& Line) { Log.Line(Line); });
    const int Fd = ConnectLoopback(static_cast<uint16_t>(Port), std::chrono::seconds(10));
    if (Fd < 0) {
        std::fprintf(stderr, "vcard: no reader on port %ld: %s\n", Port, std::strerror(errno));
        return 1;
    }
    Log.Line("* inserted");

    bool Removed = false;
    for (;;) {
        uint8_t Head[2];
        if (!ReadAll(Fd, Head, 2))
            break;
        Bytes Message(static_cast<std::size_t>(Head[0] << 8 | Head[1]));
        if (!ReadAll(Fd, Message.data(), Message.size()))
            break;
        if (Removed) {
            FailAndLeave(Fd);
            return 0;
        }
        if (Message.size() == 1) {
            switch (Message[0]) {
            case CtrlOff:
                Card.PowerOff();
                Log.Line("* off");
                break;
            case CtrlOn:
                Card.PowerOn();
                Log.Line("* on");
                break;
            case CtrlReset:
                Card.Reset();
                Log.Line("* reset");
                break;
            case CtrlAtr:
                // Asked every few hundred milliseconds while the reader polls,
                // so not logged.
                if (!Send(Fd, Card.Atr()))
                    goto done;
                break;
            default:
                Log.Line("* unknown control " + ToHex(Message));
                break;
            }
            continue;
        }
        Log.Line("> " + ToHex(Message));
        const Bytes Answer = Card.Process(Message);
        Log.Line("< " + ToHex(Answer));
        if (!Send(Fd, Answer))
            break;
        if (Card.Removed()) {
            Log.Line("* removed");
            Removed = true;
        }
    }
done:
    close(Fd);
    return 0;
}

#include "EngineTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "CommonGUI.h"
#include "Settings.h"
#include "SimCodec.h"
#include "UpdateNVProcess.h"

namespace enginetest {

namespace {

// The tests' channel codec is the update server simulator's own.
std::string Strict(std::optional<std::string> Decoded, const std::string& Why) {
    if (!Decoded)
        throw std::runtime_error("not the channel's Base64: " + Why);
    return *Decoded;
}

} // namespace

std::string ServerEncrypt(const std::string& Plain) {
    return simcodec::Base64Encode(simcodec::TdesCfb8(TestKey, TestIV, Plain, true));
}
std::string ServerDecrypt(const std::string& Base64) {
    std::string Why;
    return simcodec::TdesCfb8(TestKey, TestIV,
                              Strict(simcodec::Base64DecodeStrict(Base64, &Why), Why), false);
}

std::string ServerOuterEncode(const std::string& Bytes) {
    return simcodec::ChannelEncode(Bytes);
}
std::string ServerOuterDecode(const std::string& Text) {
    std::string Why;
    return Strict(simcodec::ChannelDecodeStrict(Text, &Why), Why);
}

std::string EncodeReplyBody(const std::string& Xml) {
    return simcodec::EncodeChannel(TestKey, TestIV, Xml);
}
std::string DecodeRequestBody(const std::string& Body) {
    return ServerDecrypt(ServerOuterDecode(Body));
}

std::string HttpReply(const std::string& Status, const std::string& Body,
                      const std::vector<std::string>& Headers, bool WithLength) {
    std::string r = "HTTP/1.1 " + Status + "\r\n";
    for (const auto& h : Headers)
        r += h + "\r\n";
    if (WithLength)
        r += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    r += "\r\n" + Body;
    return r;
}

// ---------------------------------------------------------------------------

namespace {

constexpr int kPeerWaitMs = 10000;

// Reads one request: the header block and Content-Length body bytes, or
// whatever arrives before the client closes. ClosedByClient is set when the
// stream ended.
std::string ReadRequest(int Fd, bool& Closed) {
    std::string buf;
    Closed = false;
    size_t need = std::string::npos;
    for (;;) {
        if (need == std::string::npos) {
            size_t end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t len = 0;
                size_t p = buf.find("Content-Length: ");
                if (p != std::string::npos && p < end)
                    len = std::strtoul(buf.c_str() + p + 16, nullptr, 10);
                need = end + 4 + len;
            }
        }
        if (need != std::string::npos && buf.size() >= need)
            return buf;
        pollfd pfd{Fd, POLLIN, 0};
        if (poll(&pfd, 1, kPeerWaitMs) <= 0)
            return buf;
        char chunk[65536];
        ssize_t n = recv(Fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            Closed = true;
            return buf;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
}

bool WaitForClose(int Fd) {
    for (;;) {
        pollfd pfd{Fd, POLLIN, 0};
        if (poll(&pfd, 1, kPeerWaitMs) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = recv(Fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
    }
}

} // namespace

TRawPeer::TRawPeer() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(FListen, 16) != 0)
        throw std::runtime_error("peer: cannot listen");
    socklen_t len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    if (pipe2(FWake, O_CLOEXEC) != 0)
        throw std::runtime_error("peer: pipe");
    FThread = std::thread([this] { Run(); });
}

TRawPeer::~TRawPeer() {
    char c = 0;
    (void)!write(FWake[1], &c, 1);
    FThread.join();
    close(FListen);
    close(FWake[0]);
    close(FWake[1]);
}

void TRawPeer::Push(TPeerAction Action) {
    std::lock_guard<std::mutex> g(FLock);
    FScript.push_back(std::move(Action));
}

std::vector<TPeerConnection> TRawPeer::Connections(size_t Count) {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait_for(g, std::chrono::milliseconds(kPeerWaitMs),
                      [&] { return FDone.size() >= Count; });
    return FDone;
}

void TRawPeer::Run() {
    for (;;) {
        pollfd pfd[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0)
            continue;
        if (pfd[1].revents)
            return;
        int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        TPeerAction action;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (!FScript.empty()) {
                action = std::move(FScript.front());
                FScript.pop_front();
            }
        }
        Serve(fd, action);
    }
}

void TRawPeer::Serve(int Fd, const TPeerAction& Action) {
    TPeerConnection c;
    bool closed = false;
    if (Action.ReadRequest)
        c.Request = ReadRequest(Fd, closed);
    if (!closed && !Action.Silent && !Action.Reply.empty()) {
        const size_t at_once = Action.DripMs > 0 ? Action.DripFrom : Action.Reply.size();
        (void)!send(Fd, Action.Reply.data(), at_once, MSG_NOSIGNAL);
        // A failed send means the client gave up and closed.
        for (size_t i = at_once; i < Action.Reply.size() && !closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Action.DripMs));
            closed = send(Fd, Action.Reply.data() + i, 1, MSG_NOSIGNAL) != 1;
        }
    }
    if (!closed && (Action.Silent || !Action.Close))
        closed = WaitForClose(Fd);
    c.ClosedByClient = closed;
    close(Fd);
    std::lock_guard<std::mutex> g(FLock);
    FDone.push_back(std::move(c));
    FChanged.notify_all();
}

// ---------------------------------------------------------------------------

TTestTranslator::TTestTranslator(const std::vector<std::string>& Lines) {
    std::string text = "[main]\n";
    for (const auto& l : Lines)
        text += l + "\n";
    FDir.Write("lngEnglish.ini", text);
    FOldLangDir = LangDir;
    LangDir = FDir.Path().string() + "/";
    Translator = std::make_unique<TUITranslator>();
}

TTestTranslator::~TTestTranslator() {
    Translator.reset();
    LangDir = FOldLangDir;
}

std::vector<std::string> EngineEnglishTexts() {
    return {
        "err_CommErr=Communication error: ",
        "err_INternalErr1=Internal error 1",
        "err_CardConnectErr=Cannot connect to the card",
        "err_SrvConnectErr=Cannot connect to the server",
        "err_NetError=Network error: %s",
        "err_UnknonwError=Unknown error",
        "err_CardIdentErr=Card not identified",
        "err_NoCardContent=No card content",
        "err_CardCommErr1=Card communication error 1",
        "err_CardCommErr2=Card communication error 2",
        "err_InternalError=Internal error",
        "msg_CantFindDongle=Cannot find the card",
    };
}

uint16_t ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

void RecordWaits(TNorvaUpdate& Engine, std::vector<std::string>& Events) {
    Engine.Hooks.Sleep = [&Events](uint32_t Ms) {
        Events.push_back("sleep " + std::to_string(Ms));
    };
    Engine.Hooks.ProcessMessages = [&Events] { Events.push_back("messages"); };
}

} // namespace enginetest

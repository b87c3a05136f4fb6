// One Exchange round trip with a 4 KiB packet against a loopback HTTP server,
// beside a bare libcurl POST of the same body to the same server (the
// "ratio" counter is the exchange's time over the bare post's), and the
// encoding and decoding of a 64 KiB packet.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ChannelCodec.h"
#include "Settings.h"
#include "TestFiles.h"
#include "UpdateNVProcess.h"
#include "UtilityRoutines.h"

namespace {

// A loopback server that reads one request per connection and answers with a
// fixed reply, then closes.
class TBenchServer {
public:
    explicit TBenchServer(std::string Reply) : FReply(std::move(Reply)) {
        FListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(FListen, 64);
        socklen_t len = sizeof a;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TBenchServer() {
        FStop = true;
        shutdown(FListen, SHUT_RDWR);
        FThread.join();
        close(FListen);
    }
    uint16_t Port() const { return FPort; }

private:
    void Run() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept(FListen, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string buf;
            char chunk[65536];
            size_t need = std::string::npos;
            while (need == std::string::npos || buf.size() < need) {
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                buf.append(chunk, static_cast<size_t>(n));
                size_t end = buf.find("\r\n\r\n");
                if (end != std::string::npos && need == std::string::npos) {
                    size_t p2 = buf.find("Content-Length: ");
                    need = end + 4 + std::strtoul(buf.c_str() + p2 + 16, nullptr, 10);
                }
            }
            (void)!send(fd, FReply.data(), FReply.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }
    std::string FReply;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

struct TBenchSetup {
    TBenchSetup() {
        const std::string file = Folder.Write(
            "nvupdater.ini", "[settings]\nTransportKey=3A915C0E77B248D31F6AC42985E05B13"
                             "9D6207FA4EB831C6\nTransportIV=5A\nServerAddress=127.0.0.1\n");
        setenv("NVUPDATER_CONFIG", file.c_str(), 1);
        ResetSettings();
    }
    TTempDir Folder;
};

std::string Packet(size_t Size) {
    TNorvaUpdate e;
    std::string content = "<Blob data='";
    while (content.size() < Size - 200)
        content += "0123456789ABCDEF";
    content += "'/>";
    std::string p = e.WrapPacket(e.WrapCommand(e.WrapBody(content, "cmdX"), "cmdX"), 0);
    p.resize(Size, ' ');
    return p;
}

std::string ReplyBytes() {
    const std::string xml = "<response><status><statusmessage>OK</statusmessage></status>"
                            "<data><nextAction name='actBind'/></data></response>";
    const std::string body = ChannelBase64Encode(Encrypt3DES(xml));
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t Discard(char*, size_t s, size_t n, void*) {
    return s * n;
}

void BarePost(CURL* h, const std::string& Url, const std::string& Body) {
    curl_easy_setopt(h, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    if (curl_easy_perform(h) != CURLE_OK)
        std::abort();
}

void BM_ExchangeVsBareCurl(benchmark::State& State) {
    TBenchSetup setup;
    TBenchServer server(ReplyBytes());
    SetProgramArguments(
        {"bench", "--velksrvredirect", "127.0.0.1:" + std::to_string(server.Port())});
    TNorvaUpdate engine;
    const std::string packet = Packet(4096);
    const std::string body = ChannelBase64Encode(Encrypt3DES(packet));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/norvaupdate";
    CURL* h = curl_easy_init();
    double exchangeNs = 0, bareNs = 0;
    for (auto _ : State) {
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<TNorvaServerResponse> r;
        std::string msg;
        if (!engine.Exchange(packet, r, msg))
            State.SkipWithError(msg.c_str());
        auto t1 = std::chrono::steady_clock::now();
        BarePost(h, url, body);
        auto t2 = std::chrono::steady_clock::now();
        exchangeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    curl_easy_cleanup(h);
    const double n = static_cast<double>(State.iterations());
    State.counters["exchange_us"] = exchangeNs / n / 1000;
    State.counters["bare_curl_us"] = bareNs / n / 1000;
    State.counters["ratio"] = bareNs > 0 ? exchangeNs / bareNs : 0;
    SetProgramArguments({});
}
BENCHMARK(BM_ExchangeVsBareCurl)->Unit(benchmark::kMicrosecond);

// The HTTP adapter alone: the same encoded body through THttpClient::Post.
void BM_PostVsBareCurl(benchmark::State& State) {
    TBenchSetup setup;
    TBenchServer server(ReplyBytes());
    THttpClient http;
    const std::string body = ChannelBase64Encode(Encrypt3DES(Packet(4096)));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/norvaupdate";
    CURL* h = curl_easy_init();
    double postNs = 0, bareNs = 0;
    for (auto _ : State) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(http.Post(url, body));
        auto t1 = std::chrono::steady_clock::now();
        BarePost(h, url, body);
        auto t2 = std::chrono::steady_clock::now();
        postNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    curl_easy_cleanup(h);
    const double n = static_cast<double>(State.iterations());
    State.counters["post_us"] = postNs / n / 1000;
    State.counters["bare_curl_us"] = bareNs / n / 1000;
    State.counters["ratio"] = bareNs > 0 ? postNs / bareNs : 0;
}
BENCHMARK(BM_PostVsBareCurl)->Unit(benchmark::kMicrosecond);

void BM_Encode64K(benchmark::State& State) {
    TBenchSetup setup;
    const std::string packet = Packet(65536);
    for (auto _ : State)
        benchmark::DoNotOptimize(ChannelBase64Encode(Encrypt3DES(packet)));
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * packet.size()));
}
BENCHMARK(BM_Encode64K)->Unit(benchmark::kMicrosecond);

void BM_Decode64K(benchmark::State& State) {
    TBenchSetup setup;
    const std::string packet = Packet(65536);
    const std::string body = ChannelBase64Encode(Encrypt3DES(packet));
    for (auto _ : State)
        benchmark::DoNotOptimize(Decrypt3DES(ChannelBase64Decode(body)));
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * packet.size()));
}
BENCHMARK(BM_Decode64K)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

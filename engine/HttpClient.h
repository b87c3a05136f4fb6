#pragma once

#include "SysUtils.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// A network failure of the HTTP client: the connection cannot be made or
// breaks, the host name does not resolve, the reply is cut short.
class EHttpSocketError : public Exception {
public:
    using Exception::Exception;
};

// The outcome of one post that reached the server.
struct THttpReply {
    int32_t ResponseCode = -1; // the status line's second word, -1 when not a number
    std::string ResponseText;  // the status line as received, without its line end
    std::string Body;          // read only for a 2xx status
};

// The update server's HTTP client, over libcurl.
//
// The server expects one exact request: HTTP/1.0, a fixed set of headers in
// a fixed order, the cookie header last. libcurl always writes its own Host
// line first, so the client uses libcurl for what it does well (name
// resolution, connecting, the socket) with CURLOPT_CONNECT_ONLY and writes
// the request bytes and reads the reply itself. Cookies are parsed and kept
// by libcurl's cookie engine. No proxy is used, redirects are not followed,
// and every network wait is bounded.
class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // An open connection: from Connect, or kept after a reply, and not yet
    // closed by the peer (a connection the peer closed is dropped here).
    bool Connected();

    // Closes the open connection, if any.
    void Disconnect();

    // Opens a TCP connection to Host:Port and keeps it open. Raises
    // EHttpSocketError when it cannot.
    void Connect(const std::string& Host, uint16_t Port);

    // Closes an open connection, then posts Body to Url on a connection of
    // its own. A reply outside 2xx comes back with an empty body (redirects
    // included). Raises EHttpSocketError on network failures, for a URL
    // that cannot be parsed and, with "Read timed out", when the post's
    // bound runs out once connected (a connection attempt cut short by it
    // fails with the connection error).
    THttpReply Post(const std::string& Url, const std::string& Body);

    // The exact request bytes Post would send now (cookies included).
    std::string BuildRequest(const std::string& Url, const std::string& Body);

    // Bounds of the network waits, in milliseconds: the connection attempt
    // (name resolution included), each wait for the peer to take or send
    // more bytes, and a whole post from connecting to the reply's last byte.
    void SetTimeouts(long ConnectMs, long TransferMs, long PostMs = 120000);

    // The host and port a URL names (80 when it names none). Raises
    // EHttpSocketError for a URL that cannot be parsed.
    static void HostAndPort(const std::string& Url, std::string& Host, uint16_t& Port);

    // Largest reply body accepted.
    static constexpr size_t MaxBody = 16u << 20;

private:
    struct TUrl {
        std::string Host;     // as in the URL, IPv6 literals in brackets
        std::string HostName; // without brackets, lower case, for cookie matching
        uint16_t Port = 80;
        std::string Path; // path and query
    };
    // What the reply's head says about its body and the connection.
    struct THead {
        int32_t ResponseCode = -1;
        std::string ResponseText;
        bool HaveLength = false; // Content-Length given
        size_t Length = 0;
        bool CloseAfter = false; // "Connection: close"
    };
    // The end of the current post.
    using TDeadline = std::chrono::steady_clock::time_point;

    struct TCurlCleanup {
        void operator()(CURL* Handle) const;
    };
    using TCurlHandle = std::unique_ptr<CURL, TCurlCleanup>;

    static TUrl ParseUrl(const std::string& Url);
    void Open(const std::string& Host, uint16_t Port, long ConnectMs);
    void SendAll(const std::string& Bytes, TDeadline Deadline);
    // Reads more bytes into Buf; false when the peer closed the connection.
    bool Receive(std::string& Buf, TDeadline Deadline);
    void WaitSocket(short Events, TDeadline Deadline);
    // Reads up to the empty line after the header lines; Buf then holds the
    // head and what came after it. Returns where the body starts, and in
    // HeadEnd where the head ends.
    size_t ReadHead(std::string& Buf, size_t& HeadEnd, TDeadline Deadline);
    // The status line and the header lines the client acts on; keeps the
    // cookies the head sets.
    THead ParseHead(const std::string& Head, const TUrl& U);
    // The rest of the body after Start; true in KeepOpen when the
    // connection may serve the next post.
    std::string ReadBody(const THead& Head, std::string Start, bool& KeepOpen, TDeadline Deadline);
    void StoreCookie(const std::string& HostName, const std::string& Line);
    std::string CookieHeader(const TUrl& U);

    TCurlHandle FConn; // the open connection
    long FConnectMs = 30000;
    long FTransferMs = 60000;
    long FPostMs = 120000;
    // One cookie store per host that set cookies: the engine is fed header
    // lines without their origin, so the store's host stands for it.
    std::map<std::string, TCurlHandle> FCookieJars;
};

#include "HttpClient.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr size_t kMaxHeader = 64u << 10;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// The status code: the second blank-separated word as a decimal number.
int32_t StatusCode(const std::string& StatusLine) {
    size_t b = StatusLine.find(' ');
    if (b == std::string::npos)
        return -1;
    while (b < StatusLine.size() && StatusLine[b] == ' ')
        ++b;
    size_t e = StatusLine.find(' ', b);
    std::string word = StatusLine.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (word.empty() || word.size() > 9)
        return -1;
    int32_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool ParseLength(const std::string& s, size_t& Out) {
    if (s.empty() || s.size() > 18)
        return false;
    size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    Out = v;
    return true;
}

struct TCurlUrl {
    CURLU* U = curl_url();
    ~TCurlUrl() { curl_url_cleanup(U); }
    TCurlUrl(const TCurlUrl&) = delete;
    TCurlUrl& operator=(const TCurlUrl&) = delete;
    TCurlUrl() = default;
    std::string Get(CURLUPart Part, unsigned Flags = 0) {
        char* s = nullptr;
        if (curl_url_get(U, Part, &s, Flags) != CURLUE_OK)
            return {};
        std::string r(s);
        curl_free(s);
        return r;
    }
};

} // namespace

void THttpClient::TCurlCleanup::operator()(CURL* Handle) const {
    curl_easy_cleanup(Handle);
}

THttpClient::THttpClient() {
    GlobalInit();
}

THttpClient::~THttpClient() = default;

void THttpClient::SetTimeouts(long ConnectMs, long TransferMs, long PostMs) {
    FConnectMs = ConnectMs;
    FTransferMs = TransferMs;
    FPostMs = PostMs;
}

bool THttpClient::Connected() {
    if (!FConn)
        return false;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(FConn.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
        fd == CURL_SOCKET_BAD) {
        Disconnect();
        return false;
    }
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        Disconnect();
        return false;
    }
    return true;
}

void THttpClient::Disconnect() {
    FConn.reset();
}

THttpClient::TUrl THttpClient::ParseUrl(const std::string& Url) {
    TCurlUrl u;
    if (!u.U)
        throw std::bad_alloc();
    CURLUcode rc = curl_url_set(u.U, CURLUPART_URL, Url.c_str(), 0);
    if (rc != CURLUE_OK)
        throw EHttpSocketError(std::string("Invalid URL ") + Url + ": " + curl_url_strerror(rc));
    TUrl r;
    r.Host = u.Get(CURLUPART_HOST);
    std::string port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    size_t p = 0;
    if (r.Host.empty() || !ParseLength(port, p) || p == 0 || p > 65535)
        throw EHttpSocketError("Invalid URL " + Url);
    r.Port = static_cast<uint16_t>(p);
    r.HostName = r.Host;
    if (r.HostName.size() > 1 && r.HostName.front() == '[')
        r.HostName = r.HostName.substr(1, r.HostName.size() - 2);
    r.HostName = Lower(r.HostName);
    r.Path = u.Get(CURLUPART_PATH);
    if (r.Path.empty())
        r.Path = "/";
    std::string query = u.Get(CURLUPART_QUERY);
    if (!query.empty())
        r.Path += "?" + query;
    return r;
}

void THttpClient::HostAndPort(const std::string& Url, std::string& Host, uint16_t& Port) {
    const TUrl u = ParseUrl(Url);
    Host = u.Host;
    Port = u.Port;
}

void THttpClient::Open(const std::string& Host, uint16_t Port, long ConnectMs) {
    Disconnect();
    TCurlHandle h(curl_easy_init());
    if (!h)
        throw std::bad_alloc();
    char err[CURL_ERROR_SIZE] = "";
    const std::string url = "http://" + Host + ":" + std::to_string(Port) + "/";
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, ConnectMs);
    // The server is reached directly; a proxy from the environment would
    // change the request line the server expects.
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(h.get());
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK)
        throw EHttpSocketError(err[0] ? err : curl_easy_strerror(rc));
    FConn = std::move(h);
}

void THttpClient::Connect(const std::string& Host, uint16_t Port) {
    Open(Host, Port, FConnectMs);
}

namespace {

// Milliseconds left until Deadline, at least 0. Rounded up, so that a wait
// for what is left does not end before the deadline.
long LeftMs(std::chrono::steady_clock::time_point Deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

} // namespace

void THttpClient::WaitSocket(short Events, TDeadline Deadline) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(FConn.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
        fd == CURL_SOCKET_BAD)
        throw EHttpSocketError("Connection lost");
    // Each wait has its own bound, and no wait outlasts the post.
    const long postLeft = LeftMs(Deadline);
    pollfd pfd{fd, Events, 0};
    int n;
    do {
        n = poll(&pfd, 1, static_cast<int>(std::min(FTransferMs, postLeft)));
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        throw EHttpSocketError(Events == POLLOUT && postLeft > FTransferMs ? "Write timed out"
                                                                           : "Read timed out");
    if (n < 0)
        throw EHttpSocketError("Connection lost");
}

void THttpClient::SendAll(const std::string& Bytes, TDeadline Deadline) {
    size_t done = 0;
    while (done < Bytes.size()) {
        size_t n = 0;
        CURLcode rc = curl_easy_send(FConn.get(), Bytes.data() + done, Bytes.size() - done, &n);
        if (rc == CURLE_AGAIN) {
            WaitSocket(POLLOUT, Deadline);
            continue;
        }
        if (rc != CURLE_OK)
            throw EHttpSocketError(curl_easy_strerror(rc));
        done += n;
    }
}

bool THttpClient::Receive(std::string& Buf, TDeadline Deadline) {
    char chunk[16384];
    for (;;) {
        // A peer that sends a byte now and then is bounded by the post as a
        // whole, not only by each wait.
        if (std::chrono::steady_clock::now() >= Deadline)
            throw EHttpSocketError("Read timed out");
        size_t n = 0;
        CURLcode rc = curl_easy_recv(FConn.get(), chunk, sizeof chunk, &n);
        if (rc == CURLE_AGAIN) {
            WaitSocket(POLLIN, Deadline);
            continue;
        }
        if (rc != CURLE_OK)
            throw EHttpSocketError(curl_easy_strerror(rc));
        if (n == 0)
            return false;
        Buf.append(chunk, n);
        return true;
    }
}

std::string THttpClient::BuildRequest(const std::string& Url, const std::string& Body) {
    const TUrl u = ParseUrl(Url);
    std::string r;
    r.reserve(Body.size() + 512);
    r += "POST " + u.Path + " HTTP/1.0\r\n";
    r += "Connection: keep-alive\r\n";
    r += "Content-Type: application/x-www-form-urlencoded\r\n";
    r += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    r += "Host: " + u.Host + (u.Port == 80 ? "" : ":" + std::to_string(u.Port)) + "\r\n";
    r += "Accept: text/html, */*\r\n";
    r += "Accept-Encoding: identity\r\n";
    r += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    const std::string cookies = CookieHeader(u);
    if (!cookies.empty())
        r += "Cookie: " + cookies + "\r\n";
    r += "\r\n";
    r += Body;
    return r;
}

size_t THttpClient::ReadHead(std::string& Buf, size_t& HeadEnd, TDeadline Deadline) {
    for (;;) {
        const size_t a = Buf.find("\r\n\r\n"), b = Buf.find("\n\n");
        size_t start = std::string::npos;
        if (a != std::string::npos && (b == std::string::npos || a < b)) {
            HeadEnd = a;
            start = a + 4;
        } else if (b != std::string::npos) {
            HeadEnd = b;
            start = b + 2;
        }
        // The limit holds for the head itself, however the bytes arrived.
        if (start != std::string::npos ? HeadEnd > kMaxHeader : Buf.size() > kMaxHeader + 3)
            throw EHttpSocketError("Reply header too long");
        if (start != std::string::npos)
            return start;
        if (!Receive(Buf, Deadline))
            throw EHttpSocketError("Connection closed before the reply was complete");
    }
}

THttpClient::THead THttpClient::ParseHead(const std::string& Head, const TUrl& U) {
    THead h;
    size_t pos = 0;
    for (bool first = true; pos <= Head.size(); first = false) {
        const size_t nl = Head.find('\n', pos);
        std::string line = Head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? Head.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            h.ResponseText = line;
            h.ResponseCode = StatusCode(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "set-cookie" || name == "set-cookie2")
            StoreCookie(U.HostName, value);
        else if (name == "content-length")
            h.HaveLength = ParseLength(value, h.Length);
        else if (name == "connection" && Lower(value) == "close")
            h.CloseAfter = true;
    }
    return h;
}

std::string THttpClient::ReadBody(const THead& Head, std::string Start, bool& KeepOpen,
                                  TDeadline Deadline) {
    if (Head.HaveLength && Head.Length > MaxBody)
        throw EHttpSocketError("Reply body too large");
    std::string body = std::move(Start);
    bool open = true;
    while (!Head.HaveLength || body.size() < Head.Length) {
        if (body.size() > MaxBody)
            throw EHttpSocketError("Reply body too large");
        if (!Receive(body, Deadline)) {
            open = false;
            break;
        }
    }
    if (Head.HaveLength && body.size() < Head.Length)
        throw EHttpSocketError("Connection closed before the reply was complete");
    if (Head.HaveLength)
        body.resize(Head.Length);
    // A connection the server keeps open stays open until the next post.
    KeepOpen = open && Head.HaveLength && !Head.CloseAfter;
    return body;
}

THttpReply THttpClient::Post(const std::string& Url, const std::string& Body) {
    const TUrl u = ParseUrl(Url);
    const std::string request = BuildRequest(Url, Body);
    const TDeadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FPostMs);
    try {
        Open(u.Host, u.Port, std::min(FConnectMs, std::max(LeftMs(deadline), 1L)));
        SendAll(request, deadline);
        std::string buf;
        size_t headEnd = 0;
        const size_t bodyStart = ReadHead(buf, headEnd, deadline);
        const THead head = ParseHead(buf.substr(0, headEnd), u);
        THttpReply reply;
        reply.ResponseCode = head.ResponseCode;
        reply.ResponseText = head.ResponseText;
        bool keepOpen = false;
        if (head.ResponseCode >= 200 && head.ResponseCode <= 299)
            reply.Body = ReadBody(head, buf.substr(bodyStart), keepOpen, deadline);
        if (!keepOpen)
            Disconnect();
        return reply;
    } catch (...) {
        Disconnect();
        throw;
    }
}

void THttpClient::StoreCookie(const std::string& HostName, const std::string& Line) {
    TCurlHandle& jar = FCookieJars[HostName];
    if (!jar) {
        TCurlHandle h(curl_easy_init());
        if (!h) {
            FCookieJars.erase(HostName);
            throw std::bad_alloc();
        }
        curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
        jar = std::move(h);
    }
    // The engine drops a header line without a domain when it does not know
    // the line's origin; this store's host is that origin. Set-Cookie2 lines
    // use the same name=value; attribute syntax.
    bool hasDomain = false;
    for (size_t p = Line.find(';'); p != std::string::npos; p = Line.find(';', p + 1)) {
        size_t e = Line.find_first_of("=;", p + 1);
        if (Lower(Trim(Line.substr(p + 1, e == std::string::npos ? e : e - p - 1))) == "domain")
            hasDomain = true;
    }
    std::string feed = "Set-Cookie: " + Line;
    if (!hasDomain)
        feed += "; domain=" + HostName;
    curl_easy_setopt(jar.get(), CURLOPT_COOKIELIST, feed.c_str());
}

std::string THttpClient::CookieHeader(const TUrl& U) {
    auto it = FCookieJars.find(U.HostName);
    if (it == FCookieJars.end())
        return {};
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(it->second.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK)
        return {};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);

    const std::string path = U.Path.substr(0, U.Path.find('?'));
    const long long now = static_cast<long long>(std::time(nullptr));
    struct TPick {
        size_t PathLen;
        std::string Pair;
    };
    std::vector<TPick> picks;
    for (curl_slist* p = list; p; p = p->next) {
        // Netscape format: domain, tailmatch, path, secure, expires, name, value.
        std::vector<std::string> f;
        std::string line = p->data;
        size_t pos = 0;
        for (int i = 0; i < 6; ++i) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos)
                break;
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        if (f.size() != 6)
            continue;
        f.push_back(line.substr(pos));
        std::string domain = f[0];
        if (domain.rfind("#HttpOnly_", 0) == 0)
            domain = domain.substr(10);
        domain = Lower(domain);
        if (domain != "unknown") {
            if (!domain.empty() && domain[0] == '.')
                domain = domain.substr(1);
            const std::string& h = U.HostName;
            bool ok = h == domain;
            if (!ok && f[1] == "TRUE" && h.size() > domain.size())
                ok = h.compare(h.size() - domain.size(), domain.size(), domain) == 0 &&
                     h[h.size() - domain.size() - 1] == '.';
            if (!ok)
                continue;
        }
        const std::string& cp = f[2];
        if (cp != "/" &&
            !(path.compare(0, cp.size(), cp) == 0 &&
              (path.size() == cp.size() || cp.back() == '/' || path[cp.size()] == '/')))
            continue;
        if (f[3] == "TRUE") // secure cookies never travel over plain HTTP
            continue;
        const long long expires = std::atoll(f[4].c_str());
        if (expires != 0 && expires <= now)
            continue;
        picks.push_back({cp.size(), f[5] + "=" + f[6]});
    }
    std::stable_sort(picks.begin(), picks.end(),
                     [](const TPick& a, const TPick& b) { return a.PathLen > b.PathLen; });
    std::string out;
    for (const auto& p : picks) {
        if (!out.empty())
            out += "; ";
        out += p.Pair;
    }
    return out;
}

#include "TestTools.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tt {

namespace {

std::string ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string IvHex(uint8_t iv) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", iv);
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += b;
    return s;
}

} // namespace

std::string TempDir() {
    static const TTempDir Root(std::filesystem::temp_directory_path(), "srvsim-test-");
    return Root.Path().string();
}

std::string Run(const std::string& command, const std::string& input) {
    static int counter = 0;
    std::string base = TempDir() + "/run" + std::to_string(++counter);
    {
        std::ofstream in(base + ".in", std::ios::binary);
        in << input;
    }
    std::string cmd =
        "( " + command + " ) < " + base + ".in > " + base + ".out 2> " + base + ".err";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd << ": " << ReadFile(base + ".err");
    return ReadFile(base + ".out");
}

std::string CliEncrypt(const std::string& plain, const std::string& keyHex, uint8_t iv) {
    return Run("openssl enc -des-ede3-cfb8 -a -A -K " + keyHex + " -iv " + IvHex(iv), plain);
}

std::string CliDecrypt(const std::string& base64, const std::string& keyHex, uint8_t iv) {
    return Run("openssl enc -d -des-ede3-cfb8 -a -A -K " + keyHex + " -iv " + IvHex(iv),
               base64 + "\n");
}

std::string CliBase64NoPad(const std::string& bytes) {
    return Run("base64 -w0 | tr -d =", bytes);
}

std::string CliBase64DecodeNoPad(const std::string& text) {
    std::string padded = text;
    while (padded.size() % 4 != 0)
        padded += '=';
    return Run("base64 -d", padded);
}

// Tests post the same packets and get the same replies many times; the
// tools are slow to start, so each distinct text is run through them once.
std::string EncodeBody(const std::string& packet) {
    static std::map<std::string, std::string> cache;
    auto [it, fresh] = cache.emplace(packet, "");
    if (fresh)
        it->second = CliBase64NoPad(CliEncrypt(packet));
    return it->second;
}

std::string DecodeBody(const std::string& body) {
    static std::map<std::string, std::string> cache;
    auto [it, fresh] = cache.emplace(body, "");
    if (fresh)
        it->second = CliDecrypt(CliBase64DecodeNoPad(body));
    return it->second;
}

std::string Packet(const std::string& cmd, const std::string& content, const std::string& session,
                   const std::string& serial) {
    std::string attrs = "ProtoVersion='1'";
    if (!session.empty())
        attrs += " SessionID='" + session + "' CardSerial='" + serial + "'";
    return "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate " + attrs +
           "><Command cmdName='" + cmd + "'><Body><" + cmd + ">" + content + "</" + cmd +
           "></Body></Command></NVUpdate></x:packet>";
}

std::string Request(uint16_t port, const std::string& body) {
    return "POST /norvaupdate HTTP/1.0\r\n"
           "Connection: keep-alive\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Host: 127.0.0.1:" +
           std::to_string(port) +
           "\r\n"
           "Accept: text/html, */*\r\n"
           "Accept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
           "\r\n" +
           body;
}

std::string Send(uint16_t port, const std::string& raw) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "no end of the reply within 10 s";
            break;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

std::string TReply::Header(const std::string& name) const {
    for (const auto& [n, v] : Headers)
        if (n == name)
            return v;
    return {};
}

TReply ParseReply(const std::string& raw, bool decode) {
    TReply r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no reply head in: " << raw;
        return r;
    }
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    r.StatusLine = line.substr(0, line.size() - (line.empty() ? 0 : 1));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t c = line.find(": ");
        r.Headers.emplace_back(line.substr(0, c), c == std::string::npos ? "" : line.substr(c + 2));
    }
    if (!r.StatusLine.empty() && r.StatusLine.back() == '\r')
        r.StatusLine.pop_back();
    r.Body = raw.substr(end + 4);
    if (decode && !r.Body.empty())
        r.Xml = DecodeBody(r.Body);
    return r;
}

std::string Element(const std::string& xml, const std::string& name) {
    size_t b = xml.find("<" + name + ">");
    if (b == std::string::npos)
        return {};
    b += name.size() + 2;
    size_t e = xml.find("</" + name + ">", b);
    return xml.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string Attr(const std::string& xml, const std::string& element, const std::string& attr) {
    size_t b = xml.find("<" + element + " ");
    if (b == std::string::npos)
        return {};
    size_t e = xml.find('>', b);
    std::string tag = xml.substr(b, e - b);
    size_t a = tag.find(" " + attr + "=\"");
    if (a == std::string::npos)
        return {};
    a += attr.size() + 3;
    return tag.substr(a, tag.find('"', a) - a);
}

int Count(const std::string& xml, const std::string& needle) {
    int n = 0;
    for (size_t p = xml.find(needle); p != std::string::npos; p = xml.find(needle, p + 1))
        ++n;
    return n;
}

} // namespace tt

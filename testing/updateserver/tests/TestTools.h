#pragma once

// The tests' own client side: raw sockets, and the channel's cipher and
// Base64 done by the openssl and base64 command-line tools, so that the
// simulator is checked against code that is not its own.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tt {

inline const char kKeyHex[] = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
inline const uint8_t kIV = 0x5A;

// A fresh temporary folder, removed at exit of the test program.
std::string TempDir();

// Runs a shell command with the given bytes on stdin; gives stdout. Fails the
// test when the command fails.
std::string Run(const std::string& command, const std::string& input);

// openssl enc -des-ede3-cfb8 with the test key: plain -> padded Base64.
std::string CliEncrypt(const std::string& plain, const std::string& keyHex = kKeyHex,
                       uint8_t iv = kIV);
std::string CliDecrypt(const std::string& base64, const std::string& keyHex = kKeyHex,
                       uint8_t iv = kIV);
// base64 with the "=" padding taken off, and back.
std::string CliBase64NoPad(const std::string& bytes);
std::string CliBase64DecodeNoPad(const std::string& text);

// The client's whole body encoding and the reply decoding.
std::string EncodeBody(const std::string& packet);
std::string DecodeBody(const std::string& body);

// The envelope exactly as the client writes it.
std::string Packet(const std::string& cmd, const std::string& content,
                   const std::string& session = "", const std::string& serial = "");

// The request exactly as the client's HTTP layer writes it.
std::string Request(uint16_t port, const std::string& body);

// Sends raw bytes on a new connection; gives everything the server sent
// until it closed (or 10 s passed).
std::string Send(uint16_t port, const std::string& raw);

struct TReply {
    std::string StatusLine;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::string Xml; // the decoded body, when it decodes
    std::string Header(const std::string& name) const;
};
TReply ParseReply(const std::string& raw, bool decode = true);

// Crude readers of the reply document, independent of any XML library.
std::string Element(const std::string& xml, const std::string& name); // text of <name>..</name>
std::string Attr(const std::string& xml, const std::string& element, const std::string& attr);
int Count(const std::string& xml, const std::string& needle);

} // namespace tt

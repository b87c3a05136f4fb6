#pragma once

// Test fixtures of the engine: a raw loopback HTTP peer, the transport codec
// written independently with OpenSSL, temporary settings and language files.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSettings.h"

class TNorvaUpdate;

namespace enginetest {

// The transport key and IV byte of every engine test.
using nvtest::TestIV;
using nvtest::TestKey;
using nvtest::TestKeyHex;

// The server side of the transport cipher, from OpenSSL alone: Base64 with
// padding of the 3DES CFB-8 ciphertext, and the padless outer layer.
std::string ServerEncrypt(const std::string& Plain);
std::string ServerDecrypt(const std::string& Base64);
std::string ServerOuterEncode(const std::string& Bytes);
std::string ServerOuterDecode(const std::string& Text);
// A reply body for an XML text, and the packet text of a request body.
std::string EncodeReplyBody(const std::string& Xml);
std::string DecodeRequestBody(const std::string& Body);

// "HTTP/1.1 <Status>" with the given extra header lines, Content-Length and
// the body.
std::string HttpReply(const std::string& Status, const std::string& Body,
                      const std::vector<std::string>& Headers = {}, bool WithLength = true);

// What the peer does with one connection.
struct TPeerAction {
    std::string Reply;       // bytes sent after the request was read
    bool Close = true;       // close after sending; else wait for the client to close
    bool Silent = false;     // read the request, send nothing, wait for the client to close
    bool ReadRequest = true; // false: answer at once without reading
    int DripMs = 0;          // > 0: the reply from byte DripFrom on, one byte per DripMs
    size_t DripFrom = 0;
};

// One connection as the peer saw it.
struct TPeerConnection {
    std::string Request;         // raw bytes received before answering
    bool ClosedByClient = false; // the client closed it (seen as end of stream)
};

// A loopback TCP peer on a free port that records raw request bytes and
// answers with scripted raw bytes, one connection at a time.
class TRawPeer {
public:
    TRawPeer();
    ~TRawPeer();
    TRawPeer(const TRawPeer&) = delete;
    TRawPeer& operator=(const TRawPeer&) = delete;

    uint16_t Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

    void Push(TPeerAction Action);
    void PushReply(const std::string& Reply) { Push(TPeerAction{Reply}); }

    // Waits (bounded) until Count connections are finished, then returns all.
    std::vector<TPeerConnection> Connections(size_t Count);

private:
    void Run();
    void Serve(int Fd, const TPeerAction& Action);

    int FListen = -1;
    int FWake[2] = {-1, -1};
    uint16_t FPort = 0;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TPeerAction> FScript;
    std::vector<TPeerConnection> FDone;
    std::thread FThread;
};

using ::TTempDir;
using nvtest::TTestSettings;

// A translator over an English file holding the given key=text lines.
class TTestTranslator {
public:
    explicit TTestTranslator(const std::vector<std::string>& Lines);
    ~TTestTranslator();

private:
    TTempDir FDir;
    std::string FOldLangDir;
};

// The English texts the engine tests use.
std::vector<std::string> EngineEnglishTexts();

// A loopback port with nothing listening on it.
uint16_t ClosedPort();

// Binds the engine's waits and message points to records in Events
// ("sleep N", "messages"), so the wait schedule is asserted without waiting.
void RecordWaits(TNorvaUpdate& Engine, std::vector<std::string>& Events);

} // namespace enginetest

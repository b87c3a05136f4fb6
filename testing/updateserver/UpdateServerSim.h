#pragma once

// A loopback stand-in for the maker's update server. It reads the client's
// posts exactly as they arrive, checks every layer of them (HTTP, both
// Base64 layers, the transport cipher, the XML envelope and each command's
// content) and answers like a real server running one update session, or
// with scripted replies. Nothing here uses the client's own code.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One command of the CardCmdSeq of a reply. An empty optional leaves the
// attribute out, which the client must report as a failure.
struct TSimCardCmd {
    std::optional<std::string> Name;
    std::optional<std::string> Optional; // "true", "false", "1", ...
    std::string Apdu;                    // hex text, written as given
};

// A scripted reply. It applies to the request with the given index, or to
// requests carrying the given command (every one, or only its n-th
// occurrence). Every field left empty keeps what the session itself would
// answer.
struct TSimReply {
    int Index = -1;      // 0-based number of the request; -1: any
    std::string Command; // command name; empty: any
    int Occurrence = 0;  // 1-based occurrence of Command; 0: every one

    enum EMode { Answer, Hold, Close };
    EMode Mode = Answer;       // Hold: no answer until Stop or HoldMs; Close: hang up
    std::optional<int> HoldMs; // bound of a hold (default: the scenario's)

    std::optional<int> HttpStatus;          // 200 unless the session fails the request
    std::optional<std::string> Reason;      // reason phrase; default from the status
    std::optional<std::string> HttpVersion; // "HTTP/1.1" by default
    std::vector<std::string> Headers;       // extra header lines, "Name: value"
    std::optional<bool> KeepAlive;          // keep the connection for a next request
    bool NoContentLength = false;           // body ends when the connection closes

    // The reply document. Element names for Omit: "statusmessage", "details",
    // "data", "nextAction", "Session", "norva_command", "CardCmdSeq".
    std::optional<std::string> StatusMessage;
    std::optional<std::string> Details;        // encoded by the server
    std::optional<std::string> DetailsEncoded; // written as given
    std::optional<std::string> NextAction;
    std::optional<std::string> SessionID;
    std::optional<std::string> NorvaCommand;
    std::optional<std::vector<TSimCardCmd>> CardCmdSeq;
    std::optional<std::string> DataXml; // replaces everything inside <data>
    std::set<std::string> Omit;

    std::optional<std::string> Xml;  // the whole reply text, encrypted and encoded
    std::optional<std::string> Body; // the whole HTTP body, sent as is
};

// What the server knows and expects. Unset expectations are not checked.
struct TSimScenario {
    TSimScenario();

    // Transport cipher shared with the client.
    std::array<uint8_t, 24> Key{};
    uint8_t IV = 0;

    // Session behaviour.
    std::string SessionID; // text of every Session/@ID; empty: 1001, 1002, ...
    std::string NextAction = "actUpdate";
    std::string FinishMessage = "The card has been updated.";
    bool RejectProblems = true; // a request with problems gets a 202 error reply
    int HoldMs = 30000;         // bound of a held reply

    // The prerequisites report.
    std::optional<std::string> ClientType = "Norva";
    std::optional<uint32_t> VerMajor, VerMinor, VerRelease, VerBuild;
    std::optional<uint32_t> AppletVersion;
    std::optional<std::string> AppletDescription;
    std::optional<uint32_t> CardSerial, Personalizer, Date;
    std::optional<std::string> Language;
    std::optional<bool> Repair; // expect cmdCheckPrerequisitesForRepair (true) or not

    // The device report.
    std::optional<uint32_t> VelkSerial, BootVersion, BootCrc, FirmwareVersion, FirmwareCrc,
        LockBits;

    // SCP02 of the card manager.
    std::array<uint8_t, 16> EncKey{}, MacKey{};              // default 40 41 ... 4F
    std::optional<std::array<uint8_t, 8>> HostChallenge;     // default: random per device report
    uint8_t KeyVersion = 0, KeyId = 0;                       // P1, P2 of INITIALIZE UPDATE
    uint8_t SecurityLevel = 0;                               // P1 of EXTERNAL AUTHENTICATE
    std::optional<std::vector<uint8_t>> DiversificationData; // 10 bytes the card must report
    std::optional<uint8_t> CardKeyVersion;                   // key version the card must report

    // The command sequence, by default DELETE, INSTALL [for load], two LOAD
    // blocks and INSTALL [for install].
    std::vector<TSimCardCmd> CardCmdSeq;

    // The result report: by default the last command's name, 36864, no text.
    std::optional<std::string> ResultName;
    std::optional<uint32_t> ResultCode;
    std::optional<std::string> ResultText;

    std::vector<TSimReply> Replies;
};

// Reads a scenario file (format in the notes); raises std::runtime_error
// naming the file and line of a fault.
TSimScenario LoadSimScenario(const std::string& fileName);
TSimScenario ParseSimScenario(const std::string& text, const std::string& fileName = "scenario");

// Everything the server saw of one request and what it answered.
struct TSimRequest {
    int Index = 0;
    std::string Raw; // exactly as read from the socket
    std::string RequestLine;
    std::vector<std::pair<std::string, std::string>> Headers; // in order
    std::string Body;

    bool Decoded = false; // both Base64 layers and the cipher undone
    std::string Packet;   // the decrypted packet text
    std::string Command;  // cmdName of the Command element
    std::optional<std::string> ProtoVersion, SessionID, CardSerial; // NVUpdate attributes
    // The command's content as paths below the command element, in document
    // order: "PersonalizationInfo/@serial", "versioninfo/boot_crc",
    // "CardResponse" (text), "CardResponse/@code", ...
    std::vector<std::pair<std::string, std::string>> Fields;

    std::vector<std::string> Problems; // every way the request broke the protocol
    std::string Outcome;               // what the session made of it

    int ReplyStatus = 0;  // 0: no reply sent
    std::string ReplyXml; // the reply document before encoding
    std::string ReplyRaw; // the reply bytes as sent

    std::optional<std::string> Header(const std::string& name) const; // first of that name
    bool HasField(const std::string& path) const;
    std::string Field(const std::string& path) const; // empty when absent
};

// The request's command, session, card, reply status and outcome on one
// line, then one line per problem.
std::string SimRequestLine(const TSimRequest& r);

// One line of the command log.
struct TSimCommand {
    int Index;
    std::string Command;
    std::optional<std::string> SessionID, CardSerial;
};

class TUpdateServerSim {
public:
    TUpdateServerSim();
    explicit TUpdateServerSim(TSimScenario scenario);
    ~TUpdateServerSim();
    TUpdateServerSim(const TUpdateServerSim&) = delete;
    TUpdateServerSim& operator=(const TUpdateServerSim&) = delete;

    // Listens on 127.0.0.1 (port 0: a free one) and serves on its own threads.
    void Start(uint16_t port = 0);
    // Ends held replies, closes every connection and joins the threads.
    void Stop();
    uint16_t Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

    void SetScenario(TSimScenario scenario);
    TSimScenario Scenario() const;
    void AddReply(TSimReply reply);
    // Forgets the session (issued numbers, challenges, keys, phase).
    void ResetSession();

    std::vector<TSimRequest> Requests() const;
    std::vector<TSimCommand> Commands() const;
    std::vector<std::string> AllProblems() const; // "request N: problem"
    int ConnectionCount() const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    void ClearLog();

    // Decodes, checks and answers one request without any socket; the server
    // threads use it, tests of the logic may too.
    struct TAnswer {
        TSimReply::EMode Mode = TSimReply::Answer;
        int HoldMs = 0;
        bool KeepAlive = false;
        std::string Bytes;
    };
    TAnswer Handle(const std::string& raw, bool complete, const std::string& readProblem);

    struct TSession; // the state of the session, private to the server

private:
    void AcceptLoop();
    void Serve(int fd);

    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    TSimScenario FScenario;
    std::unique_ptr<TSession> FSession;
    std::vector<TSimRequest> FLog;
    std::map<std::string, int> FOccurrences;
    int FConnections = 0;
    bool FStopping = false;

    int FListenFd = -1;
    int FWakePipe[2] = {-1, -1};
    uint16_t FPort = 0;
    std::thread FAcceptThread;
    struct TConn;
    std::vector<std::unique_ptr<TConn>> FConns; // touched by the accept thread and Stop only
};

#include "UpdateServerSim.h"

#include "SimCodec.h"
#include "SimPacket.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <openssl/rand.h>

using simcodec::TBlock;
using simcodec::TBytes;
using simcodec::TKey16;

namespace {

constexpr int kIdleMs = 10000;         // a silent client is dropped after this
constexpr size_t kMaxHead = 64 * 1024; // bounds of what one request may hold
constexpr size_t kMaxBody = 8 * 1024 * 1024;
constexpr int kLingerMs = 2000; // wait for the client's close after a reply

// The resolved reply: what the session answers, with a script laid over it.
struct TPlan {
    TSimReply::EMode Mode = TSimReply::Answer;
    int HoldMs = 0;
    int Status = 200;
    std::optional<std::string> Reason;
    std::string Version = "HTTP/1.1";
    std::vector<std::string> Headers;
    bool KeepAlive = false;
    bool NoContentLength = false;

    std::optional<std::string> StatusMessage;
    std::optional<std::string> Details, DetailsEncoded;
    bool HasData = false;
    std::optional<std::string> NextAction, SessionID, NorvaCommand;
    std::optional<std::vector<TSimCardCmd>> CardCmdSeq;
    std::optional<std::string> DataXml;
    std::optional<std::string> Xml, Body;

    bool Raw() const { return Xml || Body; }
};

TPlan Success(std::string message, std::string details) {
    TPlan p;
    p.StatusMessage = std::move(message);
    p.Details = std::move(details);
    p.HasData = true;
    return p;
}

// The server's application error: HTTP 202 with a message and details.
TPlan Refusal(std::string message, std::string details) {
    TPlan p;
    p.Status = 202;
    p.StatusMessage = std::move(message);
    p.Details = std::move(details);
    return p;
}

std::string ReasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : sep) + x;
    return s;
}

std::string Hex4(unsigned sw) {
    uint8_t b[2] = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
    return simcodec::ToHex(b, 2);
}

std::string RenderXml(const TPlan& p) {
    using simpacket::XmlEscape;
    std::string x = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><response><status>";
    if (p.StatusMessage)
        x += "<statusmessage>" + XmlEscape(*p.StatusMessage) + "</statusmessage>";
    if (p.DetailsEncoded)
        x += "<details>" + XmlEscape(*p.DetailsEncoded) + "</details>";
    else if (p.Details)
        x += "<details>" + simcodec::ChannelEncode(*p.Details) + "</details>";
    x += "</status>";
    if (p.HasData) {
        x += "<data>";
        if (p.DataXml) {
            x += *p.DataXml;
        } else {
            if (p.NextAction)
                x += "<nextAction name=\"" + XmlEscape(*p.NextAction) + "\"/>";
            if (p.SessionID)
                x += "<Session ID=\"" + XmlEscape(*p.SessionID) + "\"/>";
            if (p.NorvaCommand)
                x += "<norva_command>" + XmlEscape(*p.NorvaCommand) + "</norva_command>";
            if (p.CardCmdSeq) {
                x += "<CardCmdSeq>";
                for (const TSimCardCmd& c : *p.CardCmdSeq) {
                    x += "<CardCmd";
                    if (c.Name)
                        x += " name=\"" + XmlEscape(*c.Name) + "\"";
                    if (c.Optional)
                        x += " optional=\"" + XmlEscape(*c.Optional) + "\"";
                    x += ">" + XmlEscape(c.Apdu) + "</CardCmd>";
                }
                x += "</CardCmdSeq>";
            }
        }
        x += "</data>";
    }
    return x + "</response>";
}

void Overlay(TPlan& p, const TSimReply& r, int defaultHoldMs) {
    p.Mode = r.Mode;
    p.HoldMs = r.HoldMs.value_or(defaultHoldMs);
    if (r.HttpStatus) {
        p.Status = *r.HttpStatus;
        // A scripted success carries the session's data even where the
        // session refused; a scripted failure carries only what it names.
        p.HasData = p.Status == 200;
    }
    if (r.Reason)
        p.Reason = r.Reason;
    if (r.HttpVersion)
        p.Version = *r.HttpVersion;
    p.Headers.insert(p.Headers.end(), r.Headers.begin(), r.Headers.end());
    if (r.KeepAlive)
        p.KeepAlive = *r.KeepAlive;
    p.NoContentLength = p.NoContentLength || r.NoContentLength;
    if (r.StatusMessage)
        p.StatusMessage = r.StatusMessage;
    if (r.Details)
        p.Details = r.Details;
    if (r.DetailsEncoded)
        p.DetailsEncoded = r.DetailsEncoded;
    if (r.NextAction || r.SessionID || r.NorvaCommand || r.CardCmdSeq || r.DataXml)
        p.HasData = true;
    if (r.NextAction)
        p.NextAction = r.NextAction;
    if (r.SessionID)
        p.SessionID = r.SessionID;
    if (r.NorvaCommand)
        p.NorvaCommand = r.NorvaCommand;
    if (r.CardCmdSeq)
        p.CardCmdSeq = r.CardCmdSeq;
    if (r.DataXml)
        p.DataXml = r.DataXml;
    for (const std::string& o : r.Omit) {
        if (o == "statusmessage")
            p.StatusMessage.reset();
        else if (o == "details")
            p.Details.reset(), p.DetailsEncoded.reset();
        else if (o == "data")
            p.HasData = false;
        else if (o == "nextAction")
            p.NextAction.reset();
        else if (o == "Session")
            p.SessionID.reset();
        else if (o == "norva_command")
            p.NorvaCommand.reset();
        else if (o == "CardCmdSeq")
            p.CardCmdSeq.reset();
    }
    if (r.Xml)
        p.Xml = r.Xml;
    if (r.Body)
        p.Body = r.Body;
}

// Would the client take this reply as a success (HTTP 200, a reply it can
// read)? Only then does it keep what the reply gives it.
bool ClientAccepts(const TPlan& p) {
    return p.Mode == TSimReply::Answer && p.Status == 200 && !p.Raw() && p.StatusMessage &&
           !(p.DetailsEncoded && p.DetailsEncoded->size() == 1);
}

// The session number as the client keeps it: the text read as a 64-bit
// signed number, its low 32 bits.
std::optional<uint32_t> ClientSessionNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size())
        return std::nullopt;
    return static_cast<uint32_t>(static_cast<unsigned long long>(v));
}

std::optional<uint64_t> PlainNumber(const std::string& v) {
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(v);
}

} // namespace

// What the session knows. The Client* values mirror what the client holds
// after the replies it accepted; empty means the server cannot tell (after
// a raw scripted reply), so the value is not checked.
struct TUpdateServerSim::TSession {
    enum EPhase { phIdle, phPrerequisites, phDevice, phAuth, phAuthRes, phDone };
    EPhase Phase = phIdle;
    uint64_t NextNumber = 1001;

    std::optional<uint32_t> ClientSessionID = 0;
    std::optional<uint32_t> ClientCardSerial = 0;
    std::optional<std::string> ClientNextOperation = std::string();

    std::optional<TBlock> HostChallenge; // of the INITIALIZE UPDATE the client holds
    uint8_t RequestedKeyVersion = 0;
    TKey16 SEnc{}, SMac{};
    bool ExtAuthIssued = false;
    bool SequenceIssued = false;
    std::optional<std::string> LastName; // name of the last command of the sequence

    // Values of the request being answered, kept when the client accepts.
    std::optional<uint32_t> PendingSerial;
    std::optional<TBlock> PendingChallenge;
    uint8_t PendingKeyVersion = 0;
    TKey16 PendingSEnc{}, PendingSMac{};

    TPlan Respond(const TSimScenario& s, TSimRequest& req);
    void Commit(const TSimRequest& req, const TPlan& plan);

private:
    void CheckSession(const TSimScenario& s, TSimRequest& req);
    void Expect(TSimRequest& req, const char* path, const std::optional<std::string>& want);
    void Expect(TSimRequest& req, const char* path, const std::optional<uint32_t>& want);
    TPlan Prerequisites(const TSimScenario& s, TSimRequest& req);
    TPlan VelkInfo(const TSimScenario& s, TSimRequest& req);
    TPlan CardAuth(const TSimScenario& s, TSimRequest& req);
    TPlan CardAuthRes(const TSimScenario& s, TSimRequest& req);
    TPlan UpdateRes(const TSimScenario& s, TSimRequest& req);
};

void TUpdateServerSim::TSession::Expect(TSimRequest& req, const char* path,
                                        const std::optional<std::string>& want) {
    if (want && req.HasField(path) && req.Field(path) != *want)
        req.Problems.push_back(std::string(path) + " is \"" + req.Field(path) + "\", expected \"" +
                               *want + "\"");
}

void TUpdateServerSim::TSession::Expect(TSimRequest& req, const char* path,
                                        const std::optional<uint32_t>& want) {
    if (!want || !req.HasField(path))
        return;
    std::optional<uint64_t> v = PlainNumber(req.Field(path));
    if (v && *v != *want)
        req.Problems.push_back(std::string(path) + " is " + req.Field(path) + ", expected " +
                               std::to_string(*want));
}

void TUpdateServerSim::TSession::CheckSession(const TSimScenario&, TSimRequest& req) {
    bool prereq =
        req.Command == "cmdCheckPrerequisites" || req.Command == "cmdCheckPrerequisitesForRepair";
    if (prereq) {
        if (req.SessionID || req.CardSerial)
            req.Problems.push_back(req.Command + " carries session attributes");
        return;
    }
    if (!ClientSessionID)
        return;
    if (*ClientSessionID == 0) {
        if (req.SessionID || req.CardSerial)
            req.Problems.push_back("session attributes without a session");
        return;
    }
    if (!req.SessionID) {
        req.Problems.push_back("no SessionID; the session is " + std::to_string(*ClientSessionID));
        return;
    }
    if (PlainNumber(*req.SessionID) != std::optional<uint64_t>(*ClientSessionID))
        req.Problems.push_back("SessionID is " + *req.SessionID + ", expected " +
                               std::to_string(*ClientSessionID));
    if (ClientCardSerial && req.CardSerial &&
        PlainNumber(*req.CardSerial) != std::optional<uint64_t>(*ClientCardSerial))
        req.Problems.push_back("CardSerial is " + *req.CardSerial + ", expected " +
                               std::to_string(*ClientCardSerial));
}

TPlan TUpdateServerSim::TSession::Respond(const TSimScenario& s, TSimRequest& req) {
    if (!req.Decoded || req.Command.empty() || !simpacket::IsKnownCommand(req.Command)) {
        req.Outcome = "refused: no command could be read";
        return Refusal("The server could not read the request.", "No command could be read.");
    }
    CheckSession(s, req);
    if (req.Command == "cmdCheckPrerequisites" || req.Command == "cmdCheckPrerequisitesForRepair")
        return Prerequisites(s, req);
    if (req.Command == "cmdCheckVelkInfo")
        return VelkInfo(s, req);
    if (req.Command == "cmdCardAuth")
        return CardAuth(s, req);
    if (req.Command == "cmdCardAuthRes")
        return CardAuthRes(s, req);
    return UpdateRes(s, req);
}

TPlan TUpdateServerSim::TSession::Prerequisites(const TSimScenario& s, TSimRequest& req) {
    bool repair = req.Command == "cmdCheckPrerequisitesForRepair";
    if (s.Repair && *s.Repair != repair)
        req.Problems.push_back(std::string("expected ") + (*s.Repair
                                                               ? "cmdCheckPrerequisitesForRepair"
                                                               : "cmdCheckPrerequisites"));
    Expect(req, "ClientVersion/@clientType", s.ClientType);
    Expect(req, "ClientVersion/@verMajor", s.VerMajor);
    Expect(req, "ClientVersion/@verMinor", s.VerMinor);
    Expect(req, "ClientVersion/@verRelease", s.VerRelease);
    Expect(req, "ClientVersion/@verBuild", s.VerBuild);
    if (!repair) {
        Expect(req, "AppletInfo/@version", s.AppletVersion);
        Expect(req, "AppletInfo/@description", s.AppletDescription);
    }
    Expect(req, "PersonalizationInfo/@serial", s.CardSerial);
    Expect(req, "PersonalizationInfo/@personalizer", s.Personalizer);
    Expect(req, "PersonalizationInfo/@date", s.Date);
    Expect(req, "Language/@ID", s.Language);

    std::optional<uint64_t> serial = PlainNumber(req.Field("PersonalizationInfo/@serial"));
    PendingSerial =
        serial && *serial <= 0xFFFFFFFF ? std::optional<uint32_t>(uint32_t(*serial)) : std::nullopt;
    std::string number = s.SessionID.empty() ? std::to_string(NextNumber++) : s.SessionID;
    TPlan p = Success(repair ? "The card can be repaired." : "The card is ready for the update.",
                      "Card " + req.Field("PersonalizationInfo/@serial") + ", session " + number);
    p.NextAction = s.NextAction;
    p.SessionID = number;
    req.Outcome = "session " + number + " opened";
    return p;
}

TPlan TUpdateServerSim::TSession::VelkInfo(const TSimScenario& s, TSimRequest& req) {
    if (Phase == phIdle)
        req.Problems.push_back("cmdCheckVelkInfo before a prerequisites report");
    if (ClientNextOperation && req.HasField("operationName") &&
        req.Field("operationName") != *ClientNextOperation)
        req.Problems.push_back("operationName is \"" + req.Field("operationName") +
                               "\", the last next action was \"" + *ClientNextOperation + "\"");
    Expect(req, "serial", s.VelkSerial);
    Expect(req, "versioninfo/boot_version", s.BootVersion);
    Expect(req, "versioninfo/boot_crc", s.BootCrc);
    Expect(req, "versioninfo/firmware_version", s.FirmwareVersion);
    Expect(req, "versioninfo/firmware_crc", s.FirmwareCrc);
    Expect(req, "versioninfo/lock_bits", s.LockBits);

    TBlock challenge;
    if (s.HostChallenge)
        challenge = *s.HostChallenge;
    else if (RAND_bytes(challenge.data(), 8) != 1)
        throw std::runtime_error("no random host challenge");
    uint8_t header[5] = {0x80, 0x50, s.KeyVersion, s.KeyId, 0x08};
    TPlan p = Success("The device is ready.", "Device " + req.Field("serial") + " accepted");
    p.NextAction = s.NextAction;
    p.NorvaCommand = simcodec::ToHex(header, 5) + simcodec::ToHex(challenge.data(), 8);
    req.Outcome = "INITIALIZE UPDATE issued";
    return p;
}

TPlan TUpdateServerSim::TSession::CardAuth(const TSimScenario& s, TSimRequest& req) {
    if (!HostChallenge) {
        req.Problems.push_back("cmdCardAuth without an INITIALIZE UPDATE issued");
        req.Outcome = "refused: no authentication under way";
        return Refusal("The card could not be authenticated.", "No authentication is under way.");
    }
    auto fail = [&](const std::string& why) {
        req.Outcome = "authentication failed: " + why;
        return Refusal("The card could not be authenticated.", why);
    };
    std::optional<uint64_t> code = PlainNumber(req.Field("CardResponse/@code"));
    if (code != std::optional<uint64_t>(0x9000))
        return fail("INITIALIZE UPDATE answered " + (code ? Hex4(unsigned(*code)) : "?"));
    std::optional<TBytes> a = simcodec::FromHex(req.Field("CardResponse"));
    if (!a || a->size() != 28)
        return fail("the answer to INITIALIZE UPDATE has " + std::to_string(a ? a->size() : 0) +
                    " bytes, not 28");
    const TBytes& r = *a;
    if (r[11] != 0x02)
        return fail("the card does not offer SCP02 (key information " + simcodec::ToHex(&r[10], 2) +
                    ")");
    if (RequestedKeyVersion != 0 && r[10] != RequestedKeyVersion)
        return fail("the card answered for key version " + simcodec::ToHex(&r[10], 1));
    if (s.CardKeyVersion && r[10] != *s.CardKeyVersion)
        return fail("key version " + simcodec::ToHex(&r[10], 1) + " is not the card's");
    if (s.DiversificationData &&
        !std::equal(s.DiversificationData->begin(), s.DiversificationData->end(), r.begin()))
        return fail("key diversification data " + simcodec::ToHex(r.data(), 10) +
                    " are not the card's");
    uint16_t seq = static_cast<uint16_t>(r[12] << 8 | r[13]);
    TKey16 enc = simcodec::Scp02SessionKey(s.EncKey, simcodec::kScp02SEnc, seq);
    TKey16 mac = simcodec::Scp02SessionKey(s.MacKey, simcodec::kScp02CMac, seq);
    const TBlock& hc = *HostChallenge;
    TBytes cardData(hc.begin(), hc.end());
    cardData.insert(cardData.end(), r.begin() + 12, r.begin() + 20);
    TBlock cardCryptogram = simcodec::FullTdesMac(enc, cardData);
    if (!std::equal(cardCryptogram.begin(), cardCryptogram.end(), r.begin() + 20))
        return fail("card cryptogram mismatch");
    TBytes hostData(r.begin() + 12, r.begin() + 20);
    for (uint8_t b : hc)
        hostData.push_back(b);
    TBlock hostCryptogram = simcodec::FullTdesMac(enc, hostData);
    TBytes apdu = {0x84, 0x82, s.SecurityLevel, 0x00, 0x10};
    apdu.insert(apdu.end(), hostCryptogram.begin(), hostCryptogram.end());
    TBlock cmac = simcodec::RetailMac(mac, apdu, TBlock{});
    apdu.insert(apdu.end(), cmac.begin(), cmac.end());
    PendingSEnc = enc;
    PendingSMac = mac;
    TPlan p = Success("The card is authenticated.", "Sequence counter " + Hex4(seq));
    p.NextAction = s.NextAction;
    p.NorvaCommand = simcodec::ToHex(apdu);
    req.Outcome = "card authenticated, EXTERNAL AUTHENTICATE issued";
    return p;
}

TPlan TUpdateServerSim::TSession::CardAuthRes(const TSimScenario& s, TSimRequest& req) {
    if (!ExtAuthIssued)
        req.Problems.push_back("cmdCardAuthRes without an EXTERNAL AUTHENTICATE issued");
    std::optional<uint64_t> code = PlainNumber(req.Field("CardResponse/@code"));
    if (code != std::optional<uint64_t>(0x9000)) {
        std::string why = "EXTERNAL AUTHENTICATE answered " + (code ? Hex4(unsigned(*code)) : "?");
        req.Outcome = "host authentication refused: " + why;
        return Refusal("The card refused the server's authentication.", why);
    }
    TPlan p = Success("The secure channel is open.",
                      std::to_string(s.CardCmdSeq.size()) + " commands follow");
    p.NextAction = s.NextAction;
    p.CardCmdSeq = s.CardCmdSeq;
    req.Outcome = "command sequence of " + std::to_string(s.CardCmdSeq.size()) + " issued";
    return p;
}

TPlan TUpdateServerSim::TSession::UpdateRes(const TSimScenario& s, TSimRequest& req) {
    if (!SequenceIssued)
        req.Problems.push_back("cmdCardAppletUpdateRes without a command sequence issued");
    std::optional<std::string> name = s.ResultName ? s.ResultName : LastName;
    Expect(req, "CardCommandRes/@name", name);
    Expect(req, "CardCommandRes/@code", std::optional<uint32_t>(s.ResultCode.value_or(0x9000)));
    Expect(req, "CardCommandRes", std::optional<std::string>(s.ResultText.value_or("")));
    std::string gotName = req.Field("CardCommandRes/@name");
    std::string gotCode = req.Field("CardCommandRes/@code");
    std::string gotText = req.Field("CardCommandRes");
    if (gotCode == "36864" && gotText.empty()) {
        TPlan p = Success(s.FinishMessage, "Last command " + gotName);
        p.NextAction = "actFinish";
        req.Outcome = "update finished";
        return p;
    }
    req.Outcome = "update failed at " + gotName;
    return Refusal("The update failed.", gotName + " ended with code " + gotCode +
                                             (gotText.empty() ? "" : ": " + gotText));
}

void TUpdateServerSim::TSession::Commit(const TSimRequest& req, const TPlan& plan) {
    const std::string& c = req.Command;
    if (!simpacket::IsKnownCommand(c))
        return;
    bool accepted = ClientAccepts(plan);
    bool unknown = plan.Mode == TSimReply::Answer && plan.Status == 200 && plan.Raw();
    std::string action = plan.HasData && !plan.DataXml ? plan.NextAction.value_or("") : "";
    bool actionKnown = !plan.DataXml;
    if (c == "cmdCheckPrerequisites" || c == "cmdCheckPrerequisitesForRepair") {
        if (unknown) {
            ClientSessionID.reset();
            ClientCardSerial.reset();
            ClientNextOperation.reset();
        }
        if (!accepted)
            return;
        ClientCardSerial = PendingSerial;
        ClientNextOperation = actionKnown ? std::optional<std::string>(action) : std::nullopt;
        if (!actionKnown)
            ClientSessionID.reset();
        else if (action != "actFinish")
            ClientSessionID = plan.HasData && plan.SessionID ? ClientSessionNumber(*plan.SessionID)
                                                             : std::nullopt;
        Phase = phPrerequisites;
        HostChallenge.reset();
        ExtAuthIssued = SequenceIssued = false;
    } else if (c == "cmdCheckVelkInfo") {
        if (unknown) {
            ClientNextOperation.reset();
            HostChallenge.reset();
        }
        if (!accepted)
            return;
        ClientNextOperation = actionKnown ? std::optional<std::string>(action) : std::nullopt;
        // The challenge is the one in the command the client now holds.
        HostChallenge.reset();
        std::optional<TBytes> cmd = plan.HasData && plan.NorvaCommand
                                        ? simcodec::FromHex(*plan.NorvaCommand)
                                        : std::nullopt;
        if (cmd && cmd->size() == 13 && (*cmd)[1] == 0x50 && (*cmd)[4] == 0x08) {
            TBlock hc;
            std::copy(cmd->begin() + 5, cmd->end(), hc.begin());
            HostChallenge = hc;
            RequestedKeyVersion = (*cmd)[2];
        }
        Phase = phDevice;
        ExtAuthIssued = SequenceIssued = false;
    } else if (c == "cmdCardAuth") {
        if (!accepted)
            return;
        SEnc = PendingSEnc;
        SMac = PendingSMac;
        ExtAuthIssued = true;
        SequenceIssued = false;
        Phase = phAuth;
    } else if (c == "cmdCardAuthRes") {
        if (!accepted)
            return;
        SequenceIssued = true;
        LastName.reset();
        if (plan.HasData && plan.CardCmdSeq && !plan.DataXml && !plan.CardCmdSeq->empty())
            LastName = plan.CardCmdSeq->back().Name;
        Phase = phAuthRes;
    } else if (c == "cmdCardAppletUpdateRes") {
        if (accepted)
            Phase = phDone;
    }
}

// ---------------------------------------------------------------------------

std::string SimRequestLine(const TSimRequest& r) {
    std::string s =
        "request " + std::to_string(r.Index) + ": " + (r.Command.empty() ? "-" : r.Command);
    if (r.SessionID)
        s += " SessionID=" + *r.SessionID;
    if (r.CardSerial)
        s += " CardSerial=" + *r.CardSerial;
    s += " -> " + (r.ReplyStatus ? std::to_string(r.ReplyStatus) : "no reply") + " " + r.Outcome +
         "\n";
    for (const std::string& p : r.Problems)
        s += "  problem: " + p + "\n";
    return s;
}

std::optional<std::string> TSimRequest::Header(const std::string& name) const {
    for (const auto& [n, v] : Headers)
        if (n == name)
            return v;
    return std::nullopt;
}

bool TSimRequest::HasField(const std::string& path) const {
    return std::any_of(Fields.begin(), Fields.end(),
                       [&](const auto& f) { return f.first == path; });
}

std::string TSimRequest::Field(const std::string& path) const {
    for (const auto& f : Fields)
        if (f.first == path)
            return f.second;
    return {};
}

struct TUpdateServerSim::TConn {
    std::thread Thread;
    std::atomic<bool> Done{false};
    int Fd = -1;
};

TUpdateServerSim::TUpdateServerSim() : TUpdateServerSim(TSimScenario()) {}

TUpdateServerSim::TUpdateServerSim(TSimScenario scenario)
    : FScenario(std::move(scenario)), FSession(std::make_unique<TSession>()) {
    xmlInitParser();
}

TUpdateServerSim::~TUpdateServerSim() {
    Stop();
}

void TUpdateServerSim::SetScenario(TSimScenario scenario) {
    std::lock_guard<std::mutex> l(FMutex);
    FScenario = std::move(scenario);
}

TSimScenario TUpdateServerSim::Scenario() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FScenario;
}

void TUpdateServerSim::AddReply(TSimReply reply) {
    std::lock_guard<std::mutex> l(FMutex);
    FScenario.Replies.push_back(std::move(reply));
}

void TUpdateServerSim::ResetSession() {
    std::lock_guard<std::mutex> l(FMutex);
    FSession = std::make_unique<TSession>();
    FOccurrences.clear();
}

std::vector<TSimRequest> TUpdateServerSim::Requests() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FLog;
}

std::vector<TSimCommand> TUpdateServerSim::Commands() const {
    std::lock_guard<std::mutex> l(FMutex);
    std::vector<TSimCommand> v;
    for (const TSimRequest& r : FLog)
        if (!r.Command.empty())
            v.push_back({r.Index, r.Command, r.SessionID, r.CardSerial});
    return v;
}

std::vector<std::string> TUpdateServerSim::AllProblems() const {
    std::lock_guard<std::mutex> l(FMutex);
    std::vector<std::string> v;
    for (const TSimRequest& r : FLog)
        for (const std::string& p : r.Problems)
            v.push_back("request " + std::to_string(r.Index) +
                        (r.Command.empty() ? "" : " (" + r.Command + ")") + ": " + p);
    return v;
}

int TUpdateServerSim::ConnectionCount() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FConnections;
}

bool TUpdateServerSim::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(FMutex);
    return FChanged.wait_for(l, timeout, [&] { return FLog.size() >= count; });
}

void TUpdateServerSim::ClearLog() {
    std::lock_guard<std::mutex> l(FMutex);
    FLog.clear();
}

TUpdateServerSim::TAnswer TUpdateServerSim::Handle(const std::string& raw, bool complete,
                                                   const std::string& readProblem) {
    std::lock_guard<std::mutex> l(FMutex);
    TSimRequest req;
    req.Index = FLog.empty() ? 0 : FLog.back().Index + 1;
    req.Raw = raw;
    if (!complete)
        req.Problems.push_back(readProblem.empty() ? "incomplete request" : readProblem);

    TPlan plan;
    if (!simpacket::ParseHttp(req)) {
        plan.Status = 400;
        plan.Body = "";
        req.Outcome = "refused: not an HTTP request";
    } else {
        if (simpacket::DecodeBody(FScenario, req))
            simpacket::ParsePacket(req);
        try {
            plan = FSession->Respond(FScenario, req);
        } catch (const std::exception& e) {
            plan = TPlan();
            plan.Status = 500;
            plan.Body = "";
            req.Outcome = std::string("server fault: ") + e.what();
        }
        if (FScenario.RejectProblems && !req.Problems.empty()) {
            if (plan.Status == 200) {
                plan = Refusal("The server refused a malformed request.", Join(req.Problems, "; "));
                req.Outcome = "refused: " + req.Outcome;
            } else {
                std::string d = plan.Details.value_or("");
                plan.Details = (d.empty() ? "" : d + "; ") + Join(req.Problems, "; ");
            }
        }
    }
    int occurrence = req.Command.empty() ? 0 : ++FOccurrences[req.Command];

    // A script for this request's index wins over one for its command.
    const TSimReply* script = nullptr;
    for (const TSimReply& r : FScenario.Replies)
        if (r.Index == req.Index && (r.Command.empty() || r.Command == req.Command)) {
            script = &r;
            break;
        }
    for (int pass = 0; pass < 2 && !script; ++pass)
        for (const TSimReply& r : FScenario.Replies)
            if (r.Index < 0 && (r.Command.empty() || r.Command == req.Command) &&
                (pass == 0 ? !r.Command.empty() && r.Occurrence == occurrence
                           : r.Occurrence == 0)) {
                script = &r;
                break;
            }
    if (script) {
        Overlay(plan, *script, FScenario.HoldMs);
        req.Outcome += " (scripted)";
    }
    FSession->Commit(req, plan);

    TAnswer a;
    a.Mode = plan.Mode;
    a.HoldMs = plan.HoldMs > 0 ? plan.HoldMs : FScenario.HoldMs;
    a.KeepAlive = plan.KeepAlive;
    if (plan.Mode == TSimReply::Answer) {
        std::string body;
        if (plan.Body) {
            body = *plan.Body;
        } else {
            req.ReplyXml = plan.Xml ? *plan.Xml : RenderXml(plan);
            body = simcodec::EncodeChannel(FScenario.Key, FScenario.IV, req.ReplyXml);
        }
        std::string h = plan.Version + " " + std::to_string(plan.Status) + " " +
                        plan.Reason.value_or(ReasonOf(plan.Status)) + "\r\n";
        h += "Content-Type: text/plain\r\n";
        if (!plan.NoContentLength)
            h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        h += std::string("Connection: ") + (plan.KeepAlive ? "keep-alive" : "close") + "\r\n";
        for (const std::string& x : plan.Headers)
            h += x + "\r\n";
        a.Bytes = h + "\r\n" + body;
        a.KeepAlive = plan.KeepAlive && !plan.NoContentLength;
        req.ReplyStatus = plan.Status;
        req.ReplyRaw = a.Bytes;
    } else if (plan.Mode == TSimReply::Hold) {
        req.Outcome += ", reply held";
    } else {
        req.Outcome += ", connection closed without a reply";
    }
    FLog.push_back(std::move(req));
    FChanged.notify_all();
    return a;
}

void TUpdateServerSim::Start(uint16_t port) {
    if (FListenFd >= 0)
        throw std::runtime_error("the update server simulator is running already");
    {
        std::lock_guard<std::mutex> l(FMutex);
        FStopping = false;
    }
    if (pipe2(FWakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListenFd < 0) {
        std::string e = std::strerror(errno);
        Stop();
        throw std::runtime_error("socket: " + e);
    }
    int one = 1;
    setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(FListenFd, 16) != 0) {
        std::string e = std::strerror(errno);
        Stop();
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e);
    }
    socklen_t len = sizeof a;
    getsockname(FListenFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TUpdateServerSim::Stop() {
    {
        std::lock_guard<std::mutex> l(FMutex);
        FStopping = true;
    }
    FChanged.notify_all();
    if (FWakePipe[1] >= 0) {
        char c = 1;
        (void)!write(FWakePipe[1], &c, 1);
    }
    if (FAcceptThread.joinable())
        FAcceptThread.join();
    for (auto& c : FConns)
        if (c->Thread.joinable())
            c->Thread.join();
    FConns.clear();
    for (int* fd : {&FListenFd, &FWakePipe[0], &FWakePipe[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void TUpdateServerSim::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{FListenFd, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
        int n = poll(p, 2, 1000);
        if (n < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            return;
        // Join the connections that have ended.
        FConns.erase(std::remove_if(FConns.begin(), FConns.end(),
                                    [](const std::unique_ptr<TConn>& c) {
                                        if (!c->Done)
                                            return false;
                                        c->Thread.join();
                                        return true;
                                    }),
                     FConns.end());
        if (n <= 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> l(FMutex);
            ++FConnections;
        }
        auto c = std::make_unique<TConn>();
        c->Fd = fd;
        TConn* raw = c.get();
        c->Thread = std::thread([this, raw] {
            Serve(raw->Fd);
            close(raw->Fd);
            raw->Done = true;
        });
        FConns.push_back(std::move(c));
    }
}

namespace {

// Waits for input on fd; false on a stop signal or time-out (*timedOut).
bool WaitReadable(int fd, int wakeFd, int ms, bool* timedOut) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    *timedOut = false;
    for (;;) {
        int n = poll(p, 2, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            *timedOut = true;
        return n > 0 && !p[1].revents;
    }
}

bool SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// How many bytes make the whole request, once its head has arrived; 0 while
// the head is incomplete.
size_t RequestSize(const std::string& buf, bool* tooLarge) {
    *tooLarge = false;
    size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        *tooLarge = buf.size() > kMaxHead;
        return 0;
    }
    size_t bodyLen = 0;
    std::string lower;
    for (char c : buf.substr(0, headEnd))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        size_t v = at + 17;
        while (v < lower.size() && lower[v] == ' ')
            ++v;
        size_t e = v;
        while (e < lower.size() && std::isdigit(static_cast<unsigned char>(lower[e])) && e - v < 10)
            ++e;
        if (e > v)
            bodyLen = std::stoul(lower.substr(v, e - v));
    }
    if (bodyLen > kMaxBody) {
        *tooLarge = true;
        return 0;
    }
    return headEnd + 4 + bodyLen;
}

} // namespace

void TUpdateServerSim::Serve(int fd) {
    std::string buf;
    for (;;) {
        bool complete = false, timedOut = false, tooLarge = false;
        std::string problem;
        for (;;) {
            size_t need = RequestSize(buf, &tooLarge);
            if (tooLarge) {
                problem = "request larger than the server reads";
                break;
            }
            if (need > 0 && buf.size() >= need) {
                complete = true;
                break;
            }
            if (!WaitReadable(fd, FWakePipe[0], kIdleMs, &timedOut)) {
                if (!timedOut || buf.empty())
                    return; // stopped, or a connection that never sent anything
                problem = "the client stopped sending before the request was complete";
                break;
            }
            char chunk[16384];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (buf.empty())
                    return; // closed without a request, like the reachability test
                problem = "connection closed before the request was complete";
                break;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
        TAnswer a = Handle(buf, complete, problem);
        buf.clear();
        if (a.Mode == TSimReply::Close)
            return;
        if (a.Mode == TSimReply::Hold) {
            std::unique_lock<std::mutex> l(FMutex);
            FChanged.wait_for(l, std::chrono::milliseconds(a.HoldMs), [&] { return FStopping; });
            return;
        }
        if (!SendAll(fd, a.Bytes) || !complete)
            return;
        if (!a.KeepAlive) {
            // Half-close and let the client close first, so that unread
            // input does not turn our close into a reset that eats the reply.
            shutdown(fd, SHUT_WR);
            char sink[4096];
            while (WaitReadable(fd, FWakePipe[0], kLingerMs, &timedOut) &&
                   recv(fd, sink, sizeof sink, 0) > 0) {
            }
            return;
        }
    }
}

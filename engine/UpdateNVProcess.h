#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "KtCardAPIMain.h"
#include "XmlDom.h"
#include "velklib/VelkLib.h"

// The progress event: Code and Text as fixed by the engine operation that
// sends them (a serial or version text during the checks, a gauge increment
// with a status text during the update).
using TUpdateProgressEvent = std::function<void(int32_t Code, const std::string& Text)>;

// The engine waits and lets pending window messages run at fixed points. The
// host binds these to real sleeping and its event loop; tests bind recorders.
struct TEngineHooks {
    std::function<void(uint32_t Ms)> Sleep;
    std::function<void()> ProcessMessages;
};

// The HTTP outcome of one post.
class TNorvaServerResponseStatus {
public:
    int32_t ResponseCode = -1; // second word of the status line, -1 when not a number
    std::string ResponseText;  // the status line as received
};

// One parsed server reply.
class TNorvaServerResponse {
public:
    std::string StatusMessage; // the user message
    std::string Details;       // decoded details text, empty when none
    TXmlNode Data;             // the data element; keeps its document alive
    int32_t HttpCode = 0;
};

// The command line as the program was started (argv[0] first); read by
// GetServerAddress.
void SetProgramArguments(std::vector<std::string> Args);
void SetProgramArguments(int argc, const char* const* argv);

// The update server address: the argument after "--velksrvredirect" when
// that is the first argument, else the ServerAddress setting.
std::string GetServerAddress();

// The message of a reply the engine cannot read.
inline constexpr const char* InvalidServerReply = "Invalid server reply format";

// Reads a decrypted reply text into a response, as Exchange does after the
// post. True for a well-formed reply with HTTP 200.
bool ReadServerReply(const std::string& Reply, const TNorvaServerResponseStatus& Status,
                     std::unique_ptr<TNorvaServerResponse>& Response, std::string& Msg);

// The applet of the Norva card, as hex text.
extern const char* const AppletAID;

// The program's version record in the layout of the Windows fixed file
// information (VS_FIXEDFILEINFO): thirteen 32-bit words, 52 bytes.
struct TVSFixedFileInfo {
    uint32_t dwSignature;
    uint32_t dwStrucVersion;
    uint32_t dwFileVersionMS; // major << 16 | minor
    uint32_t dwFileVersionLS; // release << 16 | build
    uint32_t dwProductVersionMS;
    uint32_t dwProductVersionLS;
    uint32_t dwFileFlagsMask;
    uint32_t dwFileFlags;
    uint32_t dwFileOS;
    uint32_t dwFileType;
    uint32_t dwFileSubtype;
    uint32_t dwFileDateMS;
    uint32_t dwFileDateLS;
};
static_assert(sizeof(TVSFixedFileInfo) == 52);

// The program's own version (major.minor.release.build of the build).
bool GetOwnVersionInfo(TVSFixedFileInfo& Info);

// The update engine: one instance for the program's run, driven by the step
// windows on the GUI thread.
class TNorvaUpdate {
public:
    TNorvaUpdate();
    virtual ~TNorvaUpdate();
    TNorvaUpdate(const TNorvaUpdate&) = delete;
    TNorvaUpdate& operator=(const TNorvaUpdate&) = delete;

    void SetClientType(const std::string& S) { ClientType = S; }

    // The card check: finds the card (or a repair candidate), tests that the
    // server is reachable and sends the prerequisites report. True when the
    // server accepted it; only then is Action (0, 2, 4 or 6) written. Raises
    // Exception when the accepted reply's session number is not a number;
    // the reply's texts, Action, CardSerial and NextOperation are taken over
    // by then, SessionID is not. Card-layer failures while the found card is
    // examined or read pass on as well.
    bool CheckPrerequisites(std::string& Msg, std::string& Details, int32_t& Action);

    // Calls OnProgress, when set, at once; its exceptions pass on.
    void DoProgress(int32_t Code, const std::string& Text);

    // The packet envelope.
    std::string WrapBody(const std::string& Content, const std::string& CmdName) const;
    std::string WrapCommand(const std::string& Body, const std::string& CmdName) const;
    std::string WrapPacket(const std::string& CommandText, uint32_t Session) const;

    // Encrypts and posts one packet and decodes the reply. False (Status
    // none, ErrText set) when the exchange failed below HTTP; an HTTP status
    // outside 2xx gives True with Status set and Reply empty.
    bool PostPacket(const std::string& Packet, std::unique_ptr<TNorvaServerResponseStatus>& Status,
                    std::string& Reply, std::string& ErrText);

    // One round trip. True when the server answered HTTP 200 with a
    // well-formed reply; Response is set for every well-formed reply.
    bool Exchange(const std::string& Packet, std::unique_ptr<TNorvaServerResponse>& Response,
                  std::string& Msg);

    // The wizard step of the reply's next action: 0, 2, 4 or 6.
    uint8_t ParseNextAction(const TNorvaServerResponse& Response, std::string& ActionName) const;

    // True for an application error reply (HTTP 202): Msg and Details then
    // hold its texts. Accepts a missing response.
    bool HandleErrorReply(const TNorvaServerResponse* Response, std::string& Msg,
                          std::string& Details) const;

    TEngineHooks Hooks;
    TUpdateProgressEvent OnProgress;
    // Members are destroyed in reverse order: the card before the context.
    std::unique_ptr<TKtCardAPI> CardApi;
    std::unique_ptr<TKtCardAPIReadersCollection> Readers;
    std::unique_ptr<THttpClient> Http;
    std::unique_ptr<TKtCardAPICard> Card;
    uint32_t SessionID = 0;
    std::string NextOperation;
    std::string CardCommand;
    uint32_t CardSerial = 0;
    std::string ClientType;

protected:
    void Sleep(uint32_t Ms);
    void ProcessMessages();

    // The card search: two passes, the second accepting a repair candidate.
    bool FindCard(std::unique_ptr<TKtCardAPICard>& ACard, bool& Repair, std::string& Msg);
    bool SearchCard(std::unique_ptr<TKtCardAPICard>& ACard, std::string& Msg, bool AcceptRepair);
    bool IsNorvaCard(TKtCardAPICard& ACard, bool& RepairCandidate);
    bool CheckServer(std::string& Msg);
    bool SendPrerequisites(TKtCardAPICard& ACard, std::string& Msg, std::string& Details,
                           int32_t& Action);
    bool SendPrerequisitesForRepair(TKtCardAPICard& ACard, std::string& Msg, std::string& Details,
                                    int32_t& Action);
    bool ReadAppletInfo(TKtCardAPICard& ACard, uint16_t& Version, std::string& Descr);
    void BuildPrerequisitesPacket(uint16_t AppletVersion, const std::string& Descr, uint32_t Serial,
                                  uint16_t Personalizer, uint16_t Date,
                                  const TVSFixedFileInfo& Info, std::string& Packet) const;
    void BuildRepairPacket(uint32_t Serial, uint16_t Personalizer, uint16_t Date,
                           const TVSFixedFileInfo& Info, std::string& Packet) const;

    // ---- Card authentication relay and command sequence (the update step) ----
public:
    // Relays the two authentication commands between the server and the
    // card manager of Card (the first one is CardCommand). True when the
    // server accepted both answers; then Data is the second reply's data
    // node, which holds the command sequence. Msg and Details are not
    // emptied on entry. Card-layer failures pass to the caller.
    bool CardAuth(TXmlNode& Data, std::string& Msg, std::string& Details);

    // Runs the command sequence of Data on Card and reports how it ended.
    // True when the server accepted the report, whatever the status words
    // were. A failure inside the sequence is reported, not raised, and
    // releases Card.
    bool CardAppletUpdate(const TXmlNode& Data, std::string& Msg, std::string& Details);

protected:
    // One command given as hex text, sent with room for ExpectedLen answer
    // bytes. True exactly when SW is 0x9000; only then is Answer the whole
    // answer array as upper-case hex. Raises Exception for a text that is
    // not a command and when there is no card.
    bool ExecCardCommand(const std::string& CommandText, uint8_t ExpectedLen, uint16_t& SW,
                         std::string& Answer);
    // The CardCmd elements of Data in document order, up to the first
    // failing one that is not optional. True when LastSW is 0x9000 at the end.
    bool RunCardCommandSequence(const TXmlNode& Data, uint16_t& LastSW, std::string& LastName);
    void BuildCardResponse(const std::string& CommandName, uint16_t SW, const std::string& Answer,
                           std::string& Packet) const;
    void BuildCommandResult(const std::string& Name, uint32_t Code, const std::string& Text,
                            std::string& Packet) const;
    // ---- end of the card relay ----

private:
    bool ReadPrerequisitesReply(const std::string& Packet, uint32_t Serial, bool SecondProgress,
                                std::string& Msg, std::string& Details, int32_t& Action);
    std::string ClientVersionElement(const TVSFixedFileInfo& Info) const;

    // ---- Device read-out and device report (the device step) ----
public:
    // True when a device answers the reset handshake on Port over the
    // transport chosen in the device library (Port 0 for USB). The device is
    // closed again before the call returns; no texts, no progress.
    bool CheckVelkPort(uint16_t Port);

    // Reads the device's serial number and version words, sends them as
    // progress codes 1 and 2 and reports them to the server. True when the
    // server accepted the report; only then are Action, NextOperation and
    // CardCommand written. Msg and Details are emptied on entry.
    bool CheckVelkInfo(uint16_t Port, std::string& Msg, std::string& Details, int32_t& Action);

protected:
    // The read-out: open, handshake, serial, version words, close. On
    // success Details holds the device text.
    bool ReadVelk(uint16_t Port, velk_version_info& Versions, uint32_t& Serial, std::string& Msg,
                  std::string& Details);
    void BuildVelkInfoPacket(const velk_version_info& Versions, uint32_t Serial,
                             std::string& Packet) const;
    // Takes an accepted device reply over: its texts, the next action and
    // the first card command. False, with Msg set and nothing taken, for a
    // reply without either node.
    bool TakeVelkReply(const TNorvaServerResponse& Response, std::string& Msg, std::string& Details,
                       int32_t& Action);
    // ---- end of the device read-out ----
};

// The program's engine, made by the step-2 window.
extern std::unique_ptr<TNorvaUpdate> UpdateEngine;

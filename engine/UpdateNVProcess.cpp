/*
 * Carries a command to the update server and turns the answer into a response object, and supplies
 * the hooks and program arguments the engine runs with. A command is built from the inside out by
 * WrapBody, WrapCommand and WrapPacket. Exchange then has PostPacket encrypt, encode and send it
 * and undo both steps on a 2xx reply, after which ReadServerReply parses the XML. Transport
 * failures, unreadable replies and statuses other than 200 all return false, so callers look at
 * the response and Msg to tell them apart.
 */
#include "UpdateNVProcess.h"

#include <chrono>
#include <thread>

#include "ChannelCodec.h"
#include "CommonGUI.h"
#include "Format.h"
#include "Settings.h"
#include "UtilityRoutines.h"

std::unique_ptr<TNorvaUpdate> UpdateEngine;

namespace {

constexpr int32_t ProtoVersion = 1;

std::vector<std::string>& ProgramArguments() {
    // A static inside the function is built on first use, so the list exists however early it is
    // asked for.
    static std::vector<std::string> args;
    return args;
}

} // namespace

void SetProgramArguments(std::vector<std::string> Args) {
    ProgramArguments() = std::move(Args);
}

void SetProgramArguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty string rather than being skipped, because GetServerAddress
    // goes by position.
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    SetProgramArguments(std::move(args));
}

std::string GetServerAddress() {
    const auto& args = ProgramArguments();
    // The switch counts only directly after the program name, with the address behind it; in any
    // other position the configured address is used.
    if (args.size() >= 3 && args[1] == "--velksrvredirect")
        return args[2];
    return Settings().ServerAddress;
}

// By default waits block the calling thread and message processing does nothing, so the engine can
// run without a user interface.
TNorvaUpdate::TNorvaUpdate() : Http(std::make_unique<THttpClient>()) {
    Hooks.Sleep = [](uint32_t Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); };
    Hooks.ProcessMessages = [] {};
}

TNorvaUpdate::~TNorvaUpdate() = default;

void TNorvaUpdate::Sleep(uint32_t Ms) {
    if (Hooks.Sleep)
        Hooks.Sleep(Ms);
}

void TNorvaUpdate::ProcessMessages() {
    if (Hooks.ProcessMessages)
        Hooks.ProcessMessages();
}

void TNorvaUpdate::DoProgress(int32_t Code, const std::string& Text) {
    if (OnProgress)
        OnProgress(Code, Text);
}

// CmdName becomes a tag name and Content goes in as it is, so the name must be valid as an XML
// element and the content already escaped.
std::string TNorvaUpdate::WrapBody(const std::string& Content, const std::string& CmdName) const {
    return Format("<Body><%s>%s</%s></Body>", {CmdName, Content, CmdName});
}

std::string TNorvaUpdate::WrapCommand(const std::string& Body, const std::string& CmdName) const {
    return Format("<Command cmdName='%s'>%s</Command>", {XmlEscape(CmdName), Body});
}

std::string TNorvaUpdate::WrapPacket(const std::string& CommandText, uint32_t Session) const {
    // Zero means no session. With session 7 and card serial 1234 the other form adds SessionID='7'
    // CardSerial='1234'.
    if (Session == 0)
        return Format("<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                      "ProtoVersion='%d'>%s</NVUpdate></x:packet>",
                      {ProtoVersion, CommandText});
    return Format("<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate ProtoVersion='%d' "
                  "SessionID='%u' CardSerial='%u'>%s</NVUpdate></x:packet>",
                  {ProtoVersion, Session, CardSerial, CommandText});
}

// Returns true for any HTTP status, as long as the exchange itself worked; Status is then set. On
// false Status is null and ErrText holds the reason, be it the network, the encoding or the
// decryption.
bool TNorvaUpdate::PostPacket(const std::string& Packet,
                              std::unique_ptr<TNorvaServerResponseStatus>& Status,
                              std::string& Reply, std::string& ErrText) {
    Reply.clear();
    ErrText.clear();
    Status = std::make_unique<TNorvaServerResponseStatus>();
    try {
        const std::string body = ChannelBase64Encode(Encrypt3DES(Packet));
        const THttpReply r =
            Http->Post(Format("http://%s/norvaupdate", {GetServerAddress()}), body);
        Status->ResponseCode = r.ResponseCode;
        Status->ResponseText = r.ResponseText;
        // Other statuses leave Reply empty, which ReadServerReply then fails to parse and reports
        // through the status line.
        if (r.ResponseCode >= 200 && r.ResponseCode <= 299)
            Reply = Decrypt3DES(ChannelBase64Decode(r.Body));
        return true;
    } catch (const std::exception& e) {
        Status.reset();
        Reply.clear();
        ErrText = e.what();
        return false;
    }
}

bool ReadServerReply(const std::string& Reply, const TNorvaServerResponseStatus& Status,
                     std::unique_ptr<TNorvaServerResponse>& Response, std::string& Msg) {
    Msg.clear();
    Response.reset();
    TXmlNode doc;
    try {
        doc = XmlLoadDocument(Reply);
    } catch (const EXmlParseError&) {
        // Text that is not XML under status 200 is the server's mistake in content; under another
        // status, the status line explains more.
        Msg = Status.ResponseCode == 200 ? InvalidServerReply : Status.ResponseText;
        return false;
    }
    try {
        auto r = std::make_unique<TNorvaServerResponse>();
        const TXmlNode message = doc.SelectSingleNode("/response/status/statusmessage");
        // The status message is required, while details and data may be absent.
        if (!message)
            throw EXmlParseError("no status message");
        r->StatusMessage = message.Text();
        r->HttpCode = Status.ResponseCode;
        const TXmlNode details = doc.SelectSingleNode("/response/status/details");
        if (details) {
            const std::string text = details.Text();
            if (!text.empty())
                r->Details = ChannelBase64Decode(text);
        }
        r->Data = doc.SelectSingleNode("/response/data");
        Response = std::move(r);
    } catch (const Exception&) {
        Msg = InvalidServerReply;
        Response.reset();
        return false;
    }
    // A well-formed reply with status 202 still returns false, but Response is filled and Msg
    // empty, and HandleErrorReply takes the texts from it.
    return Status.ResponseCode == 200;
}

bool TNorvaUpdate::Exchange(const std::string& Packet,
                            std::unique_ptr<TNorvaServerResponse>& Response, std::string& Msg) {
    Msg.clear();
    std::unique_ptr<TNorvaServerResponseStatus> status;
    std::string reply, errText;
    if (!PostPacket(Packet, status, reply, errText)) {
        Msg = Translate("err_CommErr") + errText;
        return false;
    }
    if (!status) {
        Msg = Translate("err_INternalErr1");
        return false;
    }
    return ReadServerReply(reply, *status, Response, Msg);
}

// Maps the action name to a step code: 6 to finish, 2 to start, 4 for bind, rebind or update, 0
// for anything else. An unknown name is still handed back in ActionName.
uint8_t TNorvaUpdate::ParseNextAction(const TNorvaServerResponse& Response,
                                      std::string& ActionName) const {
    ActionName.clear();
    if (!Response.Data)
        return 0;
    // A data element without a next action names no step.
    const TXmlNode attr = Response.Data.SelectSingleNode("./nextAction/@name");
    ActionName = attr ? attr.Text() : std::string();
    if (ActionName == "actFinish")
        return 6;
    if (ActionName == "actStart")
        return 2;
    if (ActionName == "actBind" || ActionName == "actRebind" || ActionName == "actUpdate")
        return 4;
    return 0;
}

// True means that Msg and Details were replaced by the server's texts, not that the exchange
// succeeded. Otherwise both keep what the caller had.
bool TNorvaUpdate::HandleErrorReply(const TNorvaServerResponse* Response, std::string& Msg,
                                    std::string& Details) const {
    if (Response && Response->HttpCode == 202) {
        Msg = Response->StatusMessage;
        Details = Response->Details;
        return true;
    }
    return false;
}

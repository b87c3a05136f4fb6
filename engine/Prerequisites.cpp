// The card check: card search, server test and the prerequisites report.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ChannelCodec.h"
#include "CommonGUI.h"
#include "Format.h"
#include "HttpClient.h"
#include "NvVersion.h"
#include "Settings.h"
#include "UpdateNVProcess.h"

const char* const AppletAID = "4D69726F76616E74615344";

namespace {

// Used after a card is dropped, before the readers are opened again, and twice between the two
// search passes.
constexpr uint32_t SearchWaitMs = 500;
constexpr uint8_t ShareExclusive = 1;
constexpr const char* CmdPrerequisites = "cmdCheckPrerequisites";
constexpr const char* CmdRepair = "cmdCheckPrerequisitesForRepair";

std::string T(const char* Key) {
    return Translate(Key);
}

// The session number as the platform's 64-bit integer conversion reads it:
// blanks before it, a sign, decimal or "$"/"0x" hexadecimal digits, nothing
// after. Raises Exception for any other text.
int64_t StrToInt64(const std::string& S) {
    const auto fail = [&]() -> int64_t {
        throw Exception("'" + S + "' is not a valid integer value");
    };
    size_t i = 0;
    // Only spaces are skipped here; a leading tab reaches the digit loop and fails there.
    while (i < S.size() && S[i] == ' ')
        ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '-' || S[i] == '+'))
        negative = S[i++] == '-';
    unsigned base = 10;
    if (i < S.size() && S[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Blank text and a sign or prefix with no digits after it, such as "-" or "$", fail here
    // instead of reading as 0.
    if (i >= S.size())
        return fail();
    uint64_t v = 0;
    for (; i < S.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(S[i]);
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(c))
            d = static_cast<unsigned>(std::toupper(c) - 'A' + 10);
        else
            return fail();
        // The test comes before the multiplication so that v never wraps. In base 16 with d = 15
        // the limit is 0x0FFFFFFFFFFFFFFF, so a seventeenth significant digit is refused.
        if (v > (UINT64_MAX - d) / base)
            return fail();
        v = v * base + d;
    }
    // Decimal text must fit the signed range, which reaches one further below zero than above.
    // Hexadecimal text may fill all 64 bits, so "$FFFFFFFFFFFFFFFF" passes and comes out as -1.
    if (base == 10 && v > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))
        return fail();
    // The negation is done unsigned, where wrapping is defined; "-9223372036854775808" would
    // overflow if negated as a signed value.
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

} // namespace

// Fills the record from the build's version constants and returns true on every path. Each 32-bit
// word packs two parts, the first in the high half: major 2 and minor 5 give 0x00020005.
// ClientVersionElement splits the words the same way, so the two must change together.
bool GetOwnVersionInfo(TVSFixedFileInfo& Info) {
    std::memset(&Info, 0, sizeof Info);
    Info.dwSignature = 0xFEEF04BD;
    Info.dwStrucVersion = 0x00010000;
    Info.dwFileVersionMS = (uint32_t(NV_VERSION_MAJOR) << 16) | uint32_t(NV_VERSION_MINOR);
    Info.dwFileVersionLS = (uint32_t(NV_VERSION_RELEASE) << 16) | uint32_t(NV_VERSION_BUILD);
    Info.dwProductVersionMS = Info.dwFileVersionMS;
    Info.dwProductVersionLS = Info.dwFileVersionLS;
    Info.dwFileFlagsMask = 0x3F;
    Info.dwFileType = 1; // an application
    return true;
}

// Runs card search, server test and report in that order and stops at the first failure. For the
// first two steps Msg gets the general text and Details the specific reason. Action is written
// only once a server reply has been accepted, so callers must not read it after false. A card
// found here stays in Card even when a later step fails.
bool TNorvaUpdate::CheckPrerequisites(std::string& Msg, std::string& Details, int32_t& Action) {
    // The search connects with ShareExclusive, so a card still held from an earlier check is let
    // go first.
    if (Card) {
        Card.reset();
        ProcessMessages();
        Sleep(SearchWaitMs);
    }
    ProcessMessages();
    bool repair = false;
    if (!FindCard(Card, repair, Details)) {
        Msg = T("err_CardConnectErr");
        return false;
    }
    ProcessMessages();
    if (!CheckServer(Details)) {
        Msg = T("err_SrvConnectErr");
        return false;
    }
    ProcessMessages();
    return repair ? SendPrerequisitesForRepair(*Card, Msg, Details, Action)
                  : SendPrerequisites(*Card, Msg, Details, Action);
}

// Searches twice so that a card with the applet in any reader wins over a repair candidate. With a
// candidate in reader 0 and an applet card in reader 1, the first pass passes over reader 0 and
// takes reader 1. Each failed pass writes Msg, so it can hold text even when the second pass
// succeeds.
bool TNorvaUpdate::FindCard(std::unique_ptr<TKtCardAPICard>& ACard, bool& Repair,
                            std::string& Msg) {
    Repair = false;
    const bool found = SearchCard(ACard, Msg, false);
    Sleep(SearchWaitMs);
    ProcessMessages();
    Sleep(SearchWaitMs);
    if (found)
        return true;
    // A card taken now is a repair candidate, whatever it answers later.
    Repair = SearchCard(ACard, Msg, true);
    return Repair;
}

bool TNorvaUpdate::SearchCard(std::unique_ptr<TKtCardAPICard>& ACard, std::string& Msg,
                              bool AcceptRepair) {
    // Later failures overwrite this default, so Msg reports the last one. A card that connects but
    // is not accepted leaves the reason as it was.
    std::string reason = T("msg_CantFindDongle");
    CardApi.reset();
    Readers.reset();
    Sleep(SearchWaitMs);
    ProcessMessages();
    try {
        CardApi = std::make_unique<TKtCardAPI>(0);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (CardApi) {
        // The list moves from the API object to the engine's own member, which is why both are
        // reset before a new search. The loop condition also covers a null list.
        Readers = std::move(CardApi->Readers);
        for (int32_t i = 0; Readers && i < Readers->Count(); ++i) {
            std::unique_ptr<TKtCardAPICard> candidate;
            try {
                // One reader that cannot connect must not end the search, so its error is only
                // remembered and the next reader is tried.
                candidate = Readers->Items(i).Connect(ShareExclusive);
            } catch (const std::exception& e) {
                reason = e.what();
                continue;
            }
            bool repairCandidate = false;
            // IsNorvaCard has to be evaluated first because it fills repairCandidate. A refused
            // candidate is released at the end of this round, before the next reader is tried.
            if (IsNorvaCard(*candidate, repairCandidate) || (repairCandidate && AcceptRepair)) {
                ACard = std::move(candidate);
                return true;
            }
        }
    }
    Msg = reason;
    return false;
}

// Returns true only when the applet can be selected; 0x9000 is the smart card status word for
// success. A card without it still returns false when its personalizer matches the settings, and
// RepairCandidate alone tells the caller about the match.
bool TNorvaUpdate::IsNorvaCard(TKtCardAPICard& ACard, bool& RepairCandidate) {
    RepairCandidate = false;
    if (ACard.SelectAID(AppletAID) == 0x9000)
        return true;
    uint32_t serial = 0;
    uint16_t personalizer = 0, date = 0;
    if (ACard.ReadCPLC(serial, personalizer, date) &&
        personalizer == Settings().ExpectedPersonalizer)
        RepairCandidate = true;
    return false;
}

// Tests only that a TCP connection can be made; no request is sent. On success the connection is
// left open, and the later Post closes it before opening its own. Exceptions other than
// EHttpSocketError pass through to the caller.
bool TNorvaUpdate::CheckServer(std::string& Msg) {
    std::string reason = T("err_UnknonwError");
    // An older connection would make the Connected test below succeed whatever the new attempt
    // did.
    if (Http->Connected())
        Http->Disconnect();
    try {
        // The host and the port of the address, as the post will use them.
        std::string host;
        uint16_t port = 80;
        THttpClient::HostAndPort(Format("http://%s/norvaupdate", {GetServerAddress()}), host, port);
        Http->Connect(host, port);
    } catch (const EHttpSocketError& e) {
        reason = Format(T("err_NetError"), {e.Message()});
    }
    // The state of the connection decides, not the lack of an exception. If the peer has already
    // closed it, the unknown-error text is what gets reported.
    if (Http->Connected())
        return true;
    Msg = reason;
    return false;
}

// Works on whichever application is selected on the card, so the applet must be selected before
// the call. Version is left unchanged when the answer is too short.
bool TNorvaUpdate::ReadAppletInfo(TKtCardAPICard& ACard, uint16_t& Version, std::string& Descr) {
    Descr.clear();
    TKtCardAPIDataArray answer;
    ACard.Transmit({0x10, 0x06, 0x00, 0x00, 0x22}, answer, 64);
    if (answer.size() <= 2)
        return false;
    // The high byte comes first: 0x01 0x02 gives 1 * 256 + 2 = 258.
    Version = static_cast<uint16_t>(answer[0] * 256 + answer[1]);
    char buffer[256] = {};
    // At most 255 bytes are copied into the zeroed buffer, so a terminator remains. A zero byte
    // inside the text ends Descr early.
    std::memcpy(buffer, answer.data() + 2, std::min<size_t>(answer.size() - 2, sizeof buffer - 1));
    Descr = buffer;
    return true;
}

std::string TNorvaUpdate::ClientVersionElement(const TVSFixedFileInfo& Info) const {
    return Format("<ClientVersion  verMajor='%u' verMinor='%u' verRelease='%u' verBuild='%u' "
                  "clientType='%s'/>",
                  {Info.dwFileVersionMS >> 16, Info.dwFileVersionMS & 0xFFFF,
                   Info.dwFileVersionLS >> 16, Info.dwFileVersionLS & 0xFFFF,
                   XmlEscape(ClientType)});
}

namespace {

std::string PersonalizationElement(uint32_t Serial, uint16_t Personalizer, uint16_t Date) {
    return Format("<PersonalizationInfo serial='%u' personalizer='%u' date='%u'/>",
                  {Serial, Personalizer, Date});
}

// Falls back to English while no Translator exists.
std::string LanguageElement() {
    const TLanguageID language = Translator ? Translator->Language : lngEnglish;
    return Format("<Language ID='%s'/>", {XmlEscape(LanguageIDName(language))});
}

} // namespace

// Session 0 is passed because the server has not named a session yet; WrapPacket then leaves out
// the session and card serial attributes.
void TNorvaUpdate::BuildPrerequisitesPacket(uint16_t AppletVersion, const std::string& Descr,
                                            uint32_t Serial, uint16_t Personalizer, uint16_t Date,
                                            const TVSFixedFileInfo& Info,
                                            std::string& Packet) const {
    const std::string content =
        ClientVersionElement(Info) +
        Format("<AppletInfo version='%u' description='%s'/>", {AppletVersion, XmlEscape(Descr)}) +
        PersonalizationElement(Serial, Personalizer, Date) + LanguageElement();
    Packet = WrapPacket(WrapCommand(WrapBody(content, CmdPrerequisites), CmdPrerequisites), 0);
}

// Carries no AppletInfo element, since the repair path never reads the applet.
void TNorvaUpdate::BuildRepairPacket(uint32_t Serial, uint16_t Personalizer, uint16_t Date,
                                     const TVSFixedFileInfo& Info, std::string& Packet) const {
    const std::string content = ClientVersionElement(Info) +
                                PersonalizationElement(Serial, Personalizer, Date) +
                                LanguageElement();
    Packet = WrapPacket(WrapCommand(WrapBody(content, CmdRepair), CmdRepair), 0);
}

// Each card step depends on the selection made before it. A failing step sets Msg and leaves
// Details and Action alone.
bool TNorvaUpdate::SendPrerequisites(TKtCardAPICard& ACard, std::string& Msg, std::string& Details,
                                     int32_t& Action) {
    if (ACard.SelectAID(AppletAID) != 0x9000) {
        Msg = T("err_CardIdentErr");
        return false;
    }
    ProcessMessages();
    uint16_t version = 0;
    std::string descr;
    if (!ReadAppletInfo(ACard, version, descr)) {
        Msg = T("err_NoCardContent");
        return false;
    }
    ProcessMessages();
    // Selecting the card manager takes the selection away from the applet, so ReadAppletInfo has
    // to be done by now.
    if (ACard.SelectCardManager() != 0x9000) {
        Msg = T("err_CardCommErr1");
        return false;
    }
    uint32_t serial = 0;
    uint16_t personalizer = 0, date = 0;
    if (!ACard.ReadCPLC(serial, personalizer, date)) {
        Msg = T("err_CardCommErr2");
        return false;
    }
    // The serial is reported from the local variable; CardSerial changes only after the server's
    // reply is accepted.
    DoProgress(1, std::to_string(serial));
    ProcessMessages();
    TVSFixedFileInfo info;
    if (!GetOwnVersionInfo(info)) {
        Msg = T("err_InternalError");
        return false;
    }
    std::string packet;
    BuildPrerequisitesPacket(version, descr, serial, personalizer, date, info, packet);
    ProcessMessages();
    return ReadPrerequisitesReply(packet, serial, true, Msg, Details, Action);
}

// Starts at the card manager because a repair candidate may have no applet that can be selected.
// It reports the serial once, passing false for the second progress call.
bool TNorvaUpdate::SendPrerequisitesForRepair(TKtCardAPICard& ACard, std::string& Msg,
                                              std::string& Details, int32_t& Action) {
    if (ACard.SelectCardManager() != 0x9000) {
        Msg = T("err_CardCommErr1");
        return false;
    }
    uint32_t serial = 0;
    uint16_t personalizer = 0, date = 0;
    if (!ACard.ReadCPLC(serial, personalizer, date)) {
        Msg = T("err_CardCommErr2");
        return false;
    }
    DoProgress(1, std::to_string(serial));
    TVSFixedFileInfo info;
    if (!GetOwnVersionInfo(info)) {
        Msg = T("err_InternalError");
        return false;
    }
    std::string packet;
    BuildRepairPacket(serial, personalizer, date, info, packet);
    ProcessMessages();
    return ReadPrerequisitesReply(packet, serial, false, Msg, Details, Action);
}

bool TNorvaUpdate::ReadPrerequisitesReply(const std::string& Packet, uint32_t Serial,
                                          bool SecondProgress, std::string& Msg,
                                          std::string& Details, int32_t& Action) {
    Msg.clear();
    std::unique_ptr<TNorvaServerResponse> response;
    if (!Exchange(Packet, response, Msg)) {
        // The response may be null here, which HandleErrorReply accepts. Only a 202 reply replaces
        // the texts.
        HandleErrorReply(response.get(), Msg, Details);
        return false;
    }
    // A reply that goes on with the session must name it. Checked before
    // anything is taken over, so a refused reply changes no state.
    std::string actionName;
    // The name goes to a local variable so that NextOperation stays untouched if the reply is
    // refused; 6 stands for actFinish.
    const bool finish = ParseNextAction(*response, actionName) == 6;
    TXmlNode session;
    if (!finish) {
        session = response->Data.SelectSingleNode("./Session/@ID");
        if (!session) {
            Msg = InvalidServerReply;
            return false;
        }
    }
    CardSerial = Serial;
    if (SecondProgress)
        DoProgress(1, std::to_string(CardSerial));
    Msg = response->StatusMessage;
    Details = response->Details;
    NextOperation.clear();
    Action = ParseNextAction(*response, NextOperation);
    // Read last: a number that is not one raises with the reply taken over.
    if (Action != 6)
        SessionID = static_cast<uint32_t>(static_cast<uint64_t>(StrToInt64(session.Text())));
    return true;
}

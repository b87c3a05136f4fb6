// The update step's side of the engine: the card authentication relay and
// the command sequence. The server chooses every card command; the engine
// carries it to the card and the card's answer back, judging only the
// status words.

#include "CardRelay.h"

#include <algorithm>

#include "ChannelCodec.h"
#include "CommonGUI.h"
#include "Format.h"
#include "KtCardAPIMain.h"
#include "UpdateNVProcess.h"
#include "UtilityRoutines.h"

namespace {

constexpr const char* CmdCardAuth = "cmdCardAuth";
constexpr const char* CmdCardAuthRes = "cmdCardAuthRes";
constexpr const char* CmdUpdateRes = "cmdCardAppletUpdateRes";

// Room for the answers: INITIALIZE UPDATE gives 28 data bytes, EXTERNAL
// AUTHENTICATE only its status word; the sequence commands any size.
constexpr uint8_t FirstAuthAnswerLen = 28;
constexpr uint8_t SecondAuthAnswerLen = 2;
constexpr uint8_t SequenceAnswerLen = 255;

constexpr int32_t PhaseProgress = 4;
constexpr int32_t SequenceProgress = 40;
constexpr int32_t DoneProgress = 100;

constexpr uint16_t SwSuccess = 0x9000;

std::string T(const char* Key) {
    return Translate(Key);
}

bool IsAsciiBlank(char C) {
    return C == ' ';
}

// A decimal number as the platform's text-to-float conversion reads it:
// blanks around it, a sign, digits with at most one decimal point, an
// exponent. Zero is true in Zero when every digit of the mantissa is 0.
bool ReadNumber(const std::string& S, bool& Zero) {
    size_t i = 0, e = S.size();
    while (i < e && IsAsciiBlank(S[i]))
        ++i;
    while (e > i && IsAsciiBlank(S[e - 1]))
        --e;
    if (i < e && (S[i] == '+' || S[i] == '-'))
        ++i;
    bool digits = false, point = false;
    Zero = true;
    for (; i < e; ++i) {
        const char c = S[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            Zero = Zero && c == '0';
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!digits)
        return false;
    if (i < e && (S[i] == 'e' || S[i] == 'E')) {
        ++i;
        if (i < e && (S[i] == '+' || S[i] == '-'))
            ++i;
        const size_t start = i;
        while (i < e && S[i] >= '0' && S[i] <= '9')
            ++i;
        if (i == start)
            return false;
    }
    return i == e;
}

bool SameTextAscii(const std::string& A, const char* B) {
    return LowerCaseAscii(A) == B;
}

// The CardCmd elements below Data ("./CardCmdSeq/CardCmd") one after the
// other in document order. Walking sibling by sibling keeps each step short
// and holds no list of the whole sequence.
class TCardCmdWalk {
public:
    explicit TCardCmdWalk(const TXmlNode& Data) {
        if (Data)
            FSeq = Data.SelectSingleNode("./CardCmdSeq[1]");
        FCmd = FirstInSeq();
    }

    const TXmlNode& Current() const { return FCmd; }

    void Next() {
        FCmd = FCmd.SelectSingleNode("following-sibling::CardCmd[1]");
        if (!FCmd) {
            FSeq = FSeq.SelectSingleNode("following-sibling::CardCmdSeq[1]");
            FCmd = FirstInSeq();
        }
    }

private:
    // The first CardCmd of the current sequence element or of the next one
    // that holds any.
    TXmlNode FirstInSeq() {
        while (FSeq) {
            TXmlNode cmd = FSeq.SelectSingleNode("./CardCmd[1]");
            if (cmd)
                return cmd;
            FSeq = FSeq.SelectSingleNode("following-sibling::CardCmdSeq[1]");
        }
        return {};
    }

    TXmlNode FSeq, FCmd;
};

} // namespace

std::string LowerCaseAscii(const std::string& S) {
    std::string out = S;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool TextToBoolean(const std::string& S) {
    bool zero = false;
    if (ReadNumber(S, zero))
        return !zero;
    if (SameTextAscii(S, "true"))
        return true;
    if (SameTextAscii(S, "false"))
        return false;
    throw Exception("'" + S + "' is not a valid boolean value");
}

std::string AttributeText(const TXmlNode& Node, const std::string& Name) {
    const TXmlNode attr = Node.SelectSingleNode("@" + Name);
    if (!attr)
        throw Exception("Could not convert variant of type (Null) into type (String)");
    return attr.Text();
}

bool AttributeBoolean(const TXmlNode& Node, const std::string& Name) {
    const TXmlNode attr = Node.SelectSingleNode("@" + Name);
    if (!attr)
        throw Exception("Could not convert variant of type (Null) into type (Boolean)");
    return TextToBoolean(attr.Text());
}

bool TNorvaUpdate::ExecCardCommand(const std::string& CommandText, uint8_t ExpectedLen,
                                   uint16_t& SW, std::string& Answer) {
    Answer.clear();
    const std::string text = LowerCaseAscii(CommandText);
    // An APDU has at least one byte; an empty text would send nothing.
    if (text.size() < 2)
        throw Exception("Card command too short: '" + text + "'");
    TKtCardAPIDataArray command(text.size() / 2);
    HexTextToBin(text, command.data(), static_cast<int32_t>(command.size()));
    // After a failed sequence released the card there is none to address.
    if (!Card)
        throw Exception(T("err_CardConnectErr"));
    TKtCardAPIDataArray answer;
    SW = Card->Transmit(command, answer, ExpectedLen);
    if (SW != SwSuccess)
        return false;
    BinToHexText(answer.data(), static_cast<int32_t>(answer.size()), Answer);
    return true;
}

void TNorvaUpdate::BuildCardResponse(const std::string& CommandName, uint16_t SW,
                                     const std::string& Answer, std::string& Packet) const {
    const std::string content = Answer.empty() ? Format("<CardResponse code='%u'/>", {SW})
                                               : Format("<CardResponse code='%u'>%s</CardResponse>",
                                                        {SW, XmlEscape(Answer)});
    Packet = WrapPacket(WrapCommand(WrapBody(content, CommandName), CommandName), SessionID);
}

void TNorvaUpdate::BuildCommandResult(const std::string& Name, uint32_t Code,
                                      const std::string& Text, std::string& Packet) const {
    const std::string content = Format("<CardCommandRes name='%s' code='%u'>%s</CardCommandRes>",
                                       {XmlEscape(Name), Code, XmlEscape(Text)});
    Packet = WrapPacket(WrapCommand(WrapBody(content, CmdUpdateRes), CmdUpdateRes), SessionID);
}

bool TNorvaUpdate::CardAuth(TXmlNode& Data, std::string& Msg, std::string& Details) {
    DoProgress(PhaseProgress, "Connecting ...");
    // A failed sequence released the card; only a new card search brings
    // one back.
    if (!Card) {
        Msg = T("err_CardConnectErr");
        Details.clear();
        return false;
    }
    uint16_t sw = Card->SelectCardManager();
    if (sw != SwSuccess) {
        Msg = T("err_CardCommErr");
        Details = Format(T("err_CardErrorCode"), {sw});
        return false;
    }
    if (!IsHexText(CardCommand) || CardCommand.size() % 2 != 0) {
        Msg = T("err_DataCorrupted");
        Details = T("err_NoHexData");
        return false;
    }

    DoProgress(PhaseProgress, T("msg_CommCard"));
    std::string answer;
    ExecCardCommand(CardCommand, FirstAuthAnswerLen, sw, answer);
    std::string packet;
    BuildCardResponse(CmdCardAuth, sw, answer, packet);
    DoProgress(PhaseProgress, T("msg_CommServer"));
    Details.clear();
    std::unique_ptr<TNorvaServerResponse> reply;
    if (!Exchange(packet, reply, Details)) {
        HandleErrorReply(reply.get(), Msg, Details);
        return false;
    }
    const TXmlNode next = reply->Data.SelectSingleNode("./norva_command");
    if (!next) {
        Msg = InvalidServerReply;
        return false;
    }
    // The second command serves this call only; CardCommand stays.
    const std::string command2 = next.Text();
    reply.reset();

    DoProgress(PhaseProgress, T("msg_CommCard"));
    ExecCardCommand(command2, SecondAuthAnswerLen, sw, answer);
    BuildCardResponse(CmdCardAuthRes, sw, answer, packet);
    DoProgress(PhaseProgress, T("msg_CommServer"));
    Details.clear();
    if (!Exchange(packet, reply, Details)) {
        HandleErrorReply(reply.get(), Msg, Details);
        return false;
    }
    // The sequence lives in the data element; a reply without one carries
    // nothing to run.
    if (!reply->Data) {
        Msg = InvalidServerReply;
        return false;
    }
    Msg = reply->StatusMessage;
    Details = reply->Details;
    Data = reply->Data;
    return true;
}

void RunCommandSequence(const TXmlNode& Data, uint16_t& LastSW, std::string& LastName,
                        const std::function<bool(const std::string& Text, uint16_t& SW)>& Exec,
                        const std::function<void(int32_t Step)>& Progress) {
    LastName.clear();
    int32_t count = 0;
    for (TCardCmdWalk walk(Data); walk.Current(); walk.Next())
        ++count;
    const int32_t step = std::max(SequenceProgress / std::max(count, 1), 1);
    for (TCardCmdWalk walk(Data); walk.Current(); walk.Next()) {
        const TXmlNode& cmd = walk.Current();
        const std::string text = cmd.Text();
        LastName = AttributeText(cmd, "name");
        const bool optional = AttributeBoolean(cmd, "optional");
        if (!Exec(text, LastSW) && !optional)
            break;
        Progress(step);
    }
}

bool TNorvaUpdate::RunCardCommandSequence(const TXmlNode& Data, uint16_t& LastSW,
                                          std::string& LastName) {
    std::string answer;
    RunCommandSequence(
        Data, LastSW, LastName,
        [&](const std::string& Text, uint16_t& SW) {
            return ExecCardCommand(Text, SequenceAnswerLen, SW, answer);
        },
        [&](int32_t Step) { DoProgress(Step, T("msg_Executing")); });
    return LastSW == SwSuccess;
}

bool TNorvaUpdate::CardAppletUpdate(const TXmlNode& Data, std::string& Msg, std::string& Details) {
    DoProgress(PhaseProgress, T("msg_ProcessResp"));
    // A sequence without any command yields no status word: code 0.
    uint16_t lastSW = 0;
    std::string lastName;
    uint32_t code = 0;
    std::string text;
    try {
        RunCardCommandSequence(Data, lastSW, lastName);
        code = lastSW;
    } catch (const EKtCardAPIException& e) {
        text = T("err_CardException") + e.Message();
        code = static_cast<uint32_t>(e.ErrorCode);
        Card.reset();
    } catch (const Exception& e) {
        text = T("ls_GeneralException") + e.Message();
        code = 0;
        Card.reset();
    } catch (const std::exception& e) {
        text = T("ls_GeneralException") + e.what();
        code = 0;
        Card.reset();
    }
    std::string packet;
    BuildCommandResult(lastName, code, text, packet);
    DoProgress(PhaseProgress, T("msg_CommServer"));
    Msg.clear();
    std::unique_ptr<TNorvaServerResponse> reply;
    if (Exchange(packet, reply, Msg)) {
        DoProgress(DoneProgress, T("msg_Done"));
        Msg = reply->StatusMessage;
        Details = reply->Details;
        return true;
    }
    if (!HandleErrorReply(reply.get(), Msg, Details))
        Details = T("err_SrvCOnnectDetails");
    return false;
}

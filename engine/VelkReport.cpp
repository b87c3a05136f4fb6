// The device step: probing a port, reading the Velk device through VelkLib
// and reporting it to the server.

#include "ChannelCodec.h"
#include "CommonGUI.h"
#include "Format.h"
#include "UpdateNVProcess.h"

namespace {

constexpr uint32_t BeforeOpenMs = 100;
constexpr uint32_t BeforeResetMs = 800;
constexpr uint32_t BeforeReadMs = 100;
constexpr uint32_t ResetWithHandshake = 1;
constexpr const char* CmdVelkInfo = "cmdCheckVelkInfo";

// What lpt_open is given as its reserved argument; the library never reads it.
const char EmptyText[] = "";

// Closes the device when the scope ends, so that every successful open is
// followed by exactly one close, also when a translated text fails to format.
class TVelkOpened {
public:
    TVelkOpened() = default;
    ~TVelkOpened() { lpt_close(); }
    TVelkOpened(const TVelkOpened&) = delete;
    TVelkOpened& operator=(const TVelkOpened&) = delete;
};

bool OpenVelk(uint16_t Port) {
    return lpt_open(static_cast<uint32_t>(Port), EmptyText) != 0;
}

} // namespace

bool TNorvaUpdate::CheckVelkPort(uint16_t Port) {
    Sleep(BeforeOpenMs);
    if (!OpenVelk(Port))
        return false;
    TVelkOpened opened;
    Sleep(BeforeResetMs);
    uint8_t reply = 0;
    return reset_velk(ResetWithHandshake, &reply) == 0;
}

bool TNorvaUpdate::ReadVelk(uint16_t Port, velk_version_info& Versions, uint32_t& Serial,
                            std::string& Msg, std::string& Details) {
    Msg.clear();
    Details.clear();
    Sleep(BeforeOpenMs);
    if (!OpenVelk(Port))
        return false;
    TVelkOpened opened;
    Sleep(BeforeResetMs);
    uint8_t reply = 0;
    if (reset_velk(ResetWithHandshake, &reply) != 0) {
        Msg = Translate("err_VelkConnect");
        return false;
    }
    Sleep(BeforeReadMs);
    if (velk_serial(&Serial) == 0) {
        Msg = Translate("err_CantReadVelkSerial");
        return false;
    }
    if (velk_version_ex(&Versions) == 0) {
        Msg = Format(Translate("err_CantReadVelkVersion"), {Serial});
        return false;
    }
    Details = Format("Boot version: %x Boot CRC: %x Firmware vers.: %x Firmware CRC: %x "
                     "lock bits: %x ",
                     {Versions.boot_version, Versions.boot_crc, Versions.firmware_version,
                      Versions.firmware_crc, Versions.lock_bits});
    return true;
}

void TNorvaUpdate::BuildVelkInfoPacket(const velk_version_info& Versions, uint32_t Serial,
                                       std::string& Packet) const {
    const std::string content =
        Format("<operationName>%s</operationName>", {XmlEscape(NextOperation)}) +
        Format("<serial>%u</serial><versioninfo><boot_version>%u</boot_version><boot_crc>%u"
               "</boot_crc><firmware_version>%u</firmware_version><firmware_crc>%u"
               "</firmware_crc><lock_bits>%u</lock_bits></versioninfo>",
               {Serial, Versions.boot_version, Versions.boot_crc, Versions.firmware_version,
                Versions.firmware_crc, Versions.lock_bits});
    Packet = WrapPacket(WrapCommand(WrapBody(content, CmdVelkInfo), CmdVelkInfo), SessionID);
}

bool TNorvaUpdate::CheckVelkInfo(uint16_t Port, std::string& Msg, std::string& Details,
                                 int32_t& Action) {
    Msg.clear();
    Details.clear();
    velk_version_info versions{};
    uint32_t serial = 0;
    if (!ReadVelk(Port, versions, serial, Msg, Details))
        return false;
    DoProgress(1, Format("%u", {serial}));
    DoProgress(2, Format("%X.%.2X", {(versions.firmware_version >> 8) & 0xFF,
                                     versions.firmware_version & 0xFF}));
    std::string packet;
    BuildVelkInfoPacket(versions, serial, packet);
    Msg.clear();
    std::unique_ptr<TNorvaServerResponse> response;
    if (!Exchange(packet, response, Msg)) {
        HandleErrorReply(response.get(), Msg, Details);
        return false;
    }
    return TakeVelkReply(*response, Msg, Details, Action);
}

bool TNorvaUpdate::TakeVelkReply(const TNorvaServerResponse& Response, std::string& Msg,
                                 std::string& Details, int32_t& Action) {
    // Every accepted device reply must carry the next action and the first
    // card command; one that does not is refused before anything is taken
    // over, so the session state stays as it was.
    const TXmlNode next =
        Response.Data ? Response.Data.SelectSingleNode("./nextAction/@name") : TXmlNode();
    const TXmlNode command =
        Response.Data ? Response.Data.SelectSingleNode("./norva_command") : TXmlNode();
    if (!next || !command) {
        Msg = InvalidServerReply;
        return false;
    }
    // Read into locals first: a text that cannot be read leaves no half-taken state.
    const std::string cardCommand = command.Text();
    std::string nextOperation;
    const int32_t action = ParseNextAction(Response, nextOperation);
    Msg = Response.StatusMessage;
    Details = Response.Details;
    NextOperation = nextOperation;
    Action = action;
    CardCommand = cardCommand;
    return true;
}

// Reply decoding and reading, as Exchange does after the post. The first
// byte chooses the entry: the HTTP body (outer Base64, then the cipher under
// a fixed key) or the decrypted reply text itself, so the XML reading is
// reached by inputs that no random body would decrypt to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ChannelCodec.h"
#include "UpdateNVProcess.h"
#include "UtilityRoutines.h"

namespace {

constexpr std::array<uint8_t, 24> kKey = {0x3A, 0x91, 0x5C, 0x0E, 0x77, 0xB2, 0x48, 0xD3,
                                          0x1F, 0x6A, 0xC4, 0x29, 0x85, 0xE0, 0x5B, 0x13,
                                          0x9D, 0x62, 0x07, 0xFA, 0x4E, 0xB8, 0x31, 0xC6};
constexpr uint8_t kIV = 0x5A;

void ReadNodes(const TNorvaServerResponse& R) {
    static TNorvaUpdate engine;
    std::string name;
    engine.ParseNextAction(R, name);
    std::string msg = "m", details = "d";
    engine.HandleErrorReply(&R, msg, details);
    if (!R.Data)
        return;
    try {
        (void)R.Data.SelectSingleNode("./Session/@ID").Text();
        (void)R.Data.SelectSingleNode("./norva_command").Text();
        const TXmlNode cmd = R.Data.SelectSingleNode("./CardCmdSeq/CardCmd");
        (void)cmd.SelectSingleNode("@name").Text();
        (void)cmd.SelectSingleNode("@optional").Text();
        (void)cmd.Text();
    } catch (const Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    std::string reply;
    if (Data[0] & 1) {
        reply = input;
    } else {
        try {
            reply = Decrypt3DES(ChannelBase64Decode(input), kKey, kIV);
        } catch (const EChannelDecodeError&) {
            return 0;
        }
    }
    TNorvaServerResponseStatus status;
    status.ResponseCode = (Data[0] & 2) ? 202 : 200;
    status.ResponseText = "HTTP/1.1 200 OK";
    std::unique_ptr<TNorvaServerResponse> response;
    std::string msg;
    ReadServerReply(reply, status, response, msg);
    if (response)
        ReadNodes(*response);
    return 0;
}

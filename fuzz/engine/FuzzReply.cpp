// Reply decoding and reading, as Exchange does after the post, then the
// readers of the device report and of the card relay on the parsed reply.
// The first byte chooses the entry: the HTTP body (outer Base64, then the
// cipher under a fixed key) or the decrypted reply text itself, so the XML
// reading is reached by inputs that no random body would decrypt to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CardRelay.h"
#include "ChannelCodec.h"
#include "UpdateNVProcess.h"
#include "UtilityRoutines.h"

namespace {

constexpr std::array<uint8_t, 24> kKey = {0x3A, 0x91, 0x5C, 0x0E, 0x77, 0xB2, 0x48, 0xD3,
                                          0x1F, 0x6A, 0xC4, 0x29, 0x85, 0xE0, 0x5B, 0x13,
                                          0x9D, 0x62, 0x07, 0xFA, 0x4E, 0xB8, 0x31, 0xC6};
constexpr uint8_t kIV = 0x5A;

class TFuzzEngine : public TNorvaUpdate {
public:
    using TNorvaUpdate::TakeVelkReply;
};

// The device report's reader: all of the reply or nothing of it.
void ReadDeviceReply(TFuzzEngine& Engine, const TNorvaServerResponse& R) {
    Engine.NextOperation = "before";
    Engine.CardCommand = "before";
    std::string msg, details = "d";
    int32_t action = -1;
    if (Engine.TakeVelkReply(R, msg, details, action)) {
        if (msg != R.StatusMessage || details != R.Details ||
            (action != 0 && action != 2 && action != 4 && action != 6))
            std::abort();
    } else if (msg != InvalidServerReply || details != "d" || action != -1 ||
               Engine.NextOperation != "before" || Engine.CardCommand != "before") {
        std::abort();
    }
}

// The relay's readers: the next command and the command sequence, run
// against a stand-in for the card that fails every command of odd length.
void ReadRelayReply(const TNorvaServerResponse& R) {
    if (!R.Data)
        return;
    (void)R.Data.SelectSingleNode("./norva_command").Text();
    uint16_t lastSW = 0;
    std::string lastName;
    try {
        RunCommandSequence(
            R.Data, lastSW, lastName,
            [](const std::string& Text, uint16_t& SW) {
                SW = Text.size() % 2 ? 0x6A80 : 0x9000;
                return SW == 0x9000;
            },
            [](int32_t Step) {
                if (Step < 1 || Step > 40)
                    std::abort();
            });
    } catch (const Exception&) {
    }
}

void ReadNodes(const TNorvaServerResponse& R) {
    static TFuzzEngine engine;
    std::string name;
    engine.ParseNextAction(R, name);
    std::string msg = "m", details = "d";
    engine.HandleErrorReply(&R, msg, details);
    ReadDeviceReply(engine, R);
    ReadRelayReply(R);
    if (!R.Data)
        return;
    try {
        (void)R.Data.SelectSingleNode("./Session/@ID").Text();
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

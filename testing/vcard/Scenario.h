#pragma once

// What one virtual card is and does, read from a small text file (see
// README.md in this folder for the format).

#include "Bytes.h"

#include <optional>
#include <string>
#include <vector>

namespace vcard {

// A scripted answer to every command that starts with Prefix.
struct TRule {
    Bytes Prefix;
    // "reply": answer Reply as it stands (data and status word).
    Bytes Reply;
    // "pending": answer 61 xx, and give Pending to GET RESPONSE, followed by
    // PendingSw; Give cuts what one GET RESPONSE returns to that many bytes.
    bool IsPending = false;
    Bytes Pending;
    uint16_t PendingSw = 0x9000;
    std::optional<std::size_t> Give;
    bool Once = false;
};

struct TScenario {
    Bytes Atr = FromHex("3B054E6F727661"); // T=0 only, historical bytes "Norva"

    // The Norva applet.
    bool AppletPresent = true;
    Bytes AppletAid = FromHex("4D69726F76616E74615344");
    uint16_t AppletVersion = 0x0100;
    std::string AppletDescription = "Norva applet";

    // The card manager.
    Bytes CardManagerAid = FromHex("A000000003000000");
    bool CplcPresent = true;
    // The bytes at answer offsets 37-38, 39-40 and 41-44 of the CPLC answer,
    // as the card holds them.
    Bytes CplcPersonalizer = FromHex("2143");
    Bytes CplcDate = FromHex("0315");
    Bytes CplcSerial = FromHex("78563412");

    // The card manager's secure channel (SCP02) and what it does with the
    // commands of a session.
    Bytes KeyEnc = FromHex("404142434445464748494A4B4C4D4E4F");
    Bytes KeyMac = FromHex("404142434445464748494A4B4C4D4E4F");
    Bytes KeyDek = FromHex("404142434445464748494A4B4C4D4E4F");
    uint8_t KeyVersion = 0xFF;
    uint16_t SequenceCounter = 0x0001;
    Bytes Diversification = FromHex("0102030405060708090A");
    std::optional<Bytes> CardChallenge; // random per session when not set
    // Status words for the n-th command of a session (1 = the first after
    // EXTERNAL AUTHENTICATE).
    std::vector<std::pair<unsigned, uint16_t>> SessionReplies;
    // The card leaves the reader once the n-th command of a session is answered.
    std::optional<unsigned> SessionRemoveAfter;
    // What INSTALL [for install] puts on the card.
    std::optional<uint16_t> InstallVersion;
    std::optional<std::string> InstallDescription;

    std::vector<TRule> Rules;

    // The card leaves the reader after answering this many APDUs.
    std::optional<unsigned> RemoveAfter;
};

// Reads a scenario; raises std::runtime_error naming the line at fault.
TScenario ReadScenario(const std::string& Text);

} // namespace vcard

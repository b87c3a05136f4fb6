#pragma once

// The card itself: the T=0 transport (61 xx and GET RESPONSE, 6C xx), the
// selection, and the two applications behind it, the Norva applet and the
// GlobalPlatform card manager.

#include "Bytes.h"
#include "Scenario.h"

#include <functional>
#include <memory>

namespace vcard {

// One command TPDU under T=0: header, then P3 data bytes (case 3 and 4) or
// none (P3 is then the expected length, case 2; 0 for case 1).
struct TCommand {
    uint8_t Cla = 0, Ins = 0, P1 = 0, P2 = 0, P3 = 0;
    Bytes Data;
    Bytes Raw;
    bool HasData() const { return Raw.size() > 5; }
};

// What an application answers; the transport decides how it travels.
struct TResponse {
    Bytes Data;
    uint16_t Sw = 0x9000;
};

// What the card keeps when it is powered down.
struct TCardState {
    bool AppletPresent = true;
    uint16_t AppletVersion = 0;
    std::string AppletDescription;
    uint16_t SequenceCounter = 0;
};

class TCardManager;

class TCard {
public:
    using TLogger = std::function<void(const std::string&)>;

    TCard(TScenario Scenario, TLogger Log);
    ~TCard();

    const Bytes& Atr() const { return FScenario.Atr; }
    // Power on, reset and power off all end the selection and any session.
    void PowerOn() { Restart(); }
    void PowerOff() { Restart(); }
    void Reset() { Restart(); }

    Bytes Process(const Bytes& Apdu);

    // True once the card has left the reader.
    bool Removed() const { return FRemoved; }

private:
    enum class TSelected { CardManager, Applet };

    void Restart();
    Bytes Dispatch(const TCommand& C);
    Bytes Scripted(const TCommand& C, bool& Matched);
    Bytes GetResponse(const TCommand& C);
    TResponse Select(const TCommand& C);
    TResponse AppletCommand(const TCommand& C);
    // The T=0 rules: data for a command that carried data is announced with
    // 61 xx; data for one that did not must match its P3, else 6C xx.
    Bytes Transport(const TCommand& C, const TResponse& R);
    Bytes Announce(Bytes Data, uint16_t FinalSw, std::optional<std::size_t> Give = {});

    TScenario FScenario;
    TCardState FState;
    TLogger FLog;
    std::unique_ptr<TCardManager> FManager;
    TSelected FSelected = TSelected::CardManager;
    bool FHasPending = false;
    Bytes FPending;
    uint16_t FPendingSw = 0x9000;
    std::optional<std::size_t> FGive;
    unsigned FAnswered = 0;
    bool FRemoved = false;
};

} // namespace vcard

#pragma once

// The GlobalPlatform card manager: CPLC data, the SCP02 secure channel
// (INITIALIZE UPDATE, EXTERNAL AUTHENTICATE, C-MAC on every later command)
// and the content management commands of an update session.

#include "Card.h"

namespace vcard {

class TCardManager {
public:
    TCardManager(const TScenario& Scenario, TCardState& State, TCard::TLogger Log);

    TResponse Process(const TCommand& C);
    // Selection, reset and power loss end a session.
    void CloseSession();
    // True when the scenario takes the card out after this answer.
    bool RemoveNow() const { return FRemoveNow; }

private:
    enum class TSession { None, Initialized, Authenticated };

    TResponse Cplc(const TCommand& C) const;
    TResponse InitializeUpdate(const TCommand& C);
    TResponse ExternalAuthenticate(const TCommand& C);
    TResponse Secured(const TCommand& C);
    // Checks and strips the C-MAC (and decrypts for C-DECRYPTION); false
    // when the command is not acceptable in this session.
    bool Unwrap(const TCommand& C, Bytes& Data);
    TResponse Content(const TCommand& C, const Bytes& Data);
    TResponse Fail(uint16_t Sw);

    const TScenario& FScenario;
    TCardState& FState;
    TCard::TLogger FLog;
    TSession FSession = TSession::None;
    Bytes FSEnc, FSMac, FSDek;
    Bytes FHostChallenge, FCardChallenge;
    uint8_t FLevel = 0;
    Bytes FIcv;
    unsigned FCommands = 0;
    bool FRemoveNow = false;
};

} // namespace vcard

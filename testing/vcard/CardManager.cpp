#include "CardManager.h"
#include "Scp02.h"

#include <cstdio>

namespace vcard {

namespace {

constexpr uint16_t SwOk = 0x9000;
constexpr uint16_t SwAuthFailed = 0x6300;
constexpr uint16_t SwWrongLength = 0x6700;
constexpr uint16_t SwSecurity = 0x6982;
constexpr uint16_t SwConditions = 0x6985;
constexpr uint16_t SwWrongP1P2 = 0x6A86;
constexpr uint16_t SwDataNotFound = 0x6A88;
constexpr uint16_t SwInsUnknown = 0x6D00;
constexpr uint16_t SwClaUnknown = 0x6E00;

constexpr uint8_t InsInitializeUpdate = 0x50;
constexpr uint8_t InsExternalAuthenticate = 0x82;
constexpr uint8_t InsDelete = 0xE4;
constexpr uint8_t InsInstall = 0xE6;
constexpr uint8_t InsLoad = 0xE8;
constexpr uint8_t InsPutKey = 0xD8;
constexpr uint8_t InsStoreData = 0xE2;
constexpr uint8_t InsSetStatus = 0xF0;
constexpr uint8_t InsGetStatus = 0xF2;
constexpr uint8_t InsGetData = 0xCA;

constexpr uint8_t LevelCMac = 0x01;
constexpr uint8_t LevelCDecryption = 0x02;

const Bytes ZeroIv(8, 0);

bool IsContentCommand(uint8_t Ins) {
    switch (Ins) {
    case InsDelete:
    case InsInstall:
    case InsLoad:
    case InsPutKey:
    case InsStoreData:
    case InsSetStatus:
    case InsGetStatus:
        return true;
    default:
        return false;
    }
}

std::string Hex4(uint16_t V) {
    char B[8];
    std::snprintf(B, sizeof B, "%04X", V);
    return B;
}

} // namespace

TCardManager::TCardManager(const TScenario& Scenario, TCardState& State, TCard::TLogger Log)
    : FScenario(Scenario), FState(State), FLog(std::move(Log)) {}

void TCardManager::CloseSession() {
    FSession = TSession::None;
    FSEnc.clear();
    FSMac.clear();
    FSDek.clear();
    FIcv.clear();
}

TResponse TCardManager::Fail(uint16_t Sw) {
    if (FSession != TSession::None)
        FLog("* secure channel closed by " + Hex4(Sw));
    CloseSession();
    return {{}, Sw};
}

TResponse TCardManager::Process(const TCommand& C) {
    if (C.Ins == InsInitializeUpdate && (C.Cla == 0x80 || C.Cla == 0x84))
        return InitializeUpdate(C);
    if (FSession == TSession::Authenticated)
        return Secured(C);
    if (C.Ins == InsExternalAuthenticate && (C.Cla == 0x80 || C.Cla == 0x84))
        return ExternalAuthenticate(C);
    if (C.Cla == 0x80 && C.Ins == InsGetData)
        return Cplc(C);
    if ((C.Cla == 0x80 || C.Cla == 0x84) && IsContentCommand(C.Ins))
        return {{}, SwSecurity};
    if (C.Cla != 0x00 && C.Cla != 0x80 && C.Cla != 0x84)
        return {{}, SwClaUnknown};
    return {{}, SwInsUnknown};
}

TResponse TCardManager::Cplc(const TCommand& C) const {
    if (C.P1 != 0x9F || C.P2 != 0x7F || !FScenario.CplcPresent)
        return {{}, SwDataNotFound};
    // Tag 9F 7F, length 42, then the CPLC fields; the ones nobody reads here
    // hold a fixed pattern.
    Bytes B = {0x9F, 0x7F, 0x2A};
    for (uint8_t I = 0; I < 34; ++I)
        B.push_back(static_cast<uint8_t>(0xA0 + I));
    B = Cat(B, FScenario.CplcPersonalizer);
    B = Cat(B, FScenario.CplcDate);
    B = Cat(B, FScenario.CplcSerial);
    return {B, SwOk};
}

TResponse TCardManager::InitializeUpdate(const TCommand& C) {
    CloseSession();
    if (C.Cla != 0x80)
        return {{}, SwClaUnknown};
    if (!C.HasData() || C.Data.size() != 8)
        return {{}, SwWrongLength};
    if (C.P2 != 0)
        return {{}, SwWrongP1P2};
    if (C.P1 != 0 && C.P1 != FScenario.KeyVersion)
        return {{}, SwDataNotFound};
    const uint16_t Counter = FState.SequenceCounter;
    FHostChallenge = C.Data;
    FCardChallenge = FScenario.CardChallenge ? *FScenario.CardChallenge : RandomBytes(6);
    FSEnc = Scp02SessionKey(FScenario.KeyEnc, cScp02ConstantEnc, Counter);
    FSMac = Scp02SessionKey(FScenario.KeyMac, cScp02ConstantCMac, Counter);
    FSDek = Scp02SessionKey(FScenario.KeyDek, cScp02ConstantDek, Counter);
    const Bytes CardCryptogram =
        FullTdesMac(FSEnc, Cat(Cat(FHostChallenge, Sw(Counter)), FCardChallenge));
    Bytes R = FScenario.Diversification;
    R.push_back(FScenario.KeyVersion);
    R.push_back(0x02); // SCP02
    R = Cat(R, Sw(Counter));
    R = Cat(R, FCardChallenge);
    R = Cat(R, CardCryptogram);
    FSession = TSession::Initialized;
    return {R, SwOk};
}

TResponse TCardManager::ExternalAuthenticate(const TCommand& C) {
    if (FSession != TSession::Initialized)
        return Fail(SwConditions);
    // EXTERNAL AUTHENTICATE always carries a C-MAC.
    if (C.Cla != 0x84)
        return Fail(SwSecurity);
    if (!C.HasData() || C.Data.size() != 16)
        return Fail(SwWrongLength);
    if ((C.P1 != 0x00 && C.P1 != LevelCMac && C.P1 != (LevelCMac | LevelCDecryption)) || C.P2 != 0)
        return Fail(SwWrongP1P2);
    const Bytes Host(C.Data.begin(), C.Data.begin() + 8);
    const Bytes Mac(C.Data.begin() + 8, C.Data.end());
    const Bytes MacInput = Cat(Bytes(C.Raw.begin(), C.Raw.begin() + 5), Host);
    if (RetailMac(FSMac, MacInput, ZeroIv) != Mac)
        return Fail(SwSecurity);
    const uint16_t Counter = FState.SequenceCounter;
    if (FullTdesMac(FSEnc, Cat(Cat(Sw(Counter), FCardChallenge), FHostChallenge)) != Host)
        return Fail(SwAuthFailed);
    FSession = TSession::Authenticated;
    FLevel = C.P1;
    FIcv = Mac;
    FCommands = 0;
    ++FState.SequenceCounter;
    FLog("* secure channel open, level " + Hex4(FLevel).substr(2));
    return {{}, SwOk};
}

bool TCardManager::Unwrap(const TCommand& C, Bytes& Data) {
    if (!(FLevel & LevelCMac)) {
        Data = C.Data;
        return C.Cla == 0x80;
    }
    if (C.Cla != 0x84 || !C.HasData() || C.Data.size() < 8)
        return false;
    const Bytes Body(C.Data.begin(), C.Data.end() - 8);
    const Bytes Mac(C.Data.end() - 8, C.Data.end());
    Bytes Plain = Body;
    if ((FLevel & LevelCDecryption) && !Body.empty()) {
        if (Body.size() % 8 != 0)
            return false;
        Plain = TdesCbcDecrypt(FSEnc, Body, ZeroIv);
        if (!Unpad80(Plain))
            return false;
    }
    // The MAC covers the header as it would be with plain data and the MAC,
    // chained from the previous MAC, encrypted with the first key.
    const Bytes Header = {C.Cla, C.Ins, C.P1, C.P2, static_cast<uint8_t>(Plain.size() + 8)};
    const Bytes Icv = DesEcbEncrypt(FSMac, FIcv);
    if (RetailMac(FSMac, Cat(Header, Plain), Icv) != Mac)
        return false;
    FIcv = Mac;
    Data = Plain;
    return true;
}

TResponse TCardManager::Secured(const TCommand& C) {
    ++FCommands;
    if (FScenario.SessionRemoveAfter && FCommands >= *FScenario.SessionRemoveAfter)
        FRemoveNow = true;
    Bytes Data;
    if (!Unwrap(C, Data))
        return Fail(SwSecurity);
    for (const auto& [N, Sw] : FScenario.SessionReplies)
        if (N == FCommands)
            return {{}, Sw};
    return Content(C, Data);
}

TResponse TCardManager::Content(const TCommand& C, const Bytes& Data) {
    switch (C.Ins) {
    case InsDelete:
        // The card holds one applet that matters: deleting takes it away.
        if (FState.AppletPresent)
            FLog("* applet deleted");
        FState.AppletPresent = false;
        return {{0x00}, SwOk};
    case InsInstall:
        if (C.P1 & 0x04) { // for install
            FState.AppletPresent = true;
            if (FScenario.InstallVersion)
                FState.AppletVersion = *FScenario.InstallVersion;
            if (FScenario.InstallDescription)
                FState.AppletDescription = *FScenario.InstallDescription;
            FLog("* applet installed, version " + Hex4(FState.AppletVersion));
        }
        return {{0x00}, SwOk};
    case InsLoad:
        return {{0x00}, SwOk};
    case InsPutKey:
    case InsStoreData:
    case InsSetStatus:
        return {{}, SwOk};
    case InsGetStatus:
        return {{}, SwDataNotFound};
    case InsGetData:
        return Cplc(C);
    default:
        (void)Data;
        return {{}, SwInsUnknown};
    }
}

} // namespace vcard

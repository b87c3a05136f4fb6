#include "Card.h"
#include "CardManager.h"

#include <algorithm>

namespace vcard {

namespace {

constexpr uint16_t SwWrongLength = 0x6700;
constexpr uint16_t SwConditions = 0x6985;
constexpr uint16_t SwNotFound = 0x6A82;
constexpr uint16_t SwInsUnknown = 0x6D00;
constexpr uint16_t SwClaUnknown = 0x6E00;

bool StartsWith(const Bytes& B, const Bytes& Prefix) {
    return B.size() >= Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), B.begin());
}

uint8_t LengthByte(std::size_t N) {
    return static_cast<uint8_t>(N >= 256 ? 0 : N);
}

} // namespace

TCard::TCard(TScenario Scenario, TLogger Log)
    : FScenario(std::move(Scenario)), FLog(std::move(Log)) {
    FState.AppletPresent = FScenario.AppletPresent;
    FState.AppletVersion = FScenario.AppletVersion;
    FState.AppletDescription = FScenario.AppletDescription;
    FState.SequenceCounter = FScenario.SequenceCounter;
    FManager = std::make_unique<TCardManager>(FScenario, FState, FLog);
}

TCard::~TCard() = default;

void TCard::Restart() {
    // After a reset the card manager is the selected application, as on a
    // GlobalPlatform card.
    FSelected = TSelected::CardManager;
    FHasPending = false;
    FPending.clear();
    FManager->CloseSession();
}

Bytes TCard::Process(const Bytes& Apdu) {
    Bytes Answer;
    if (Apdu.size() < 4) {
        Answer = Sw(SwWrongLength);
    } else {
        TCommand C;
        C.Raw = Apdu;
        C.Cla = Apdu[0];
        C.Ins = Apdu[1];
        C.P1 = Apdu[2];
        C.P2 = Apdu[3];
        C.P3 = Apdu.size() > 4 ? Apdu[4] : 0;
        if (Apdu.size() > 5)
            C.Data.assign(Apdu.begin() + 5, Apdu.end());
        if (Apdu.size() > 5 && C.Data.size() != C.P3)
            Answer = Sw(SwWrongLength);
        else
            Answer = Dispatch(C);
    }
    ++FAnswered;
    if (FScenario.RemoveAfter && FAnswered >= *FScenario.RemoveAfter)
        FRemoved = true;
    // Taken out after a command of a session, once its answer is fetched.
    if (FManager->RemoveNow() && !FHasPending)
        FRemoved = true;
    return Answer;
}

Bytes TCard::Dispatch(const TCommand& C) {
    bool Matched = false;
    Bytes Answer = Scripted(C, Matched);
    if (Matched)
        return Answer;
    if (C.Cla == 0x00 && C.Ins == 0xC0)
        return GetResponse(C);
    // Any other command drops an answer that was not fetched.
    FHasPending = false;
    TResponse R;
    if (C.Cla == 0x00 && C.Ins == 0xA4)
        R = Select(C);
    else if (FSelected == TSelected::CardManager)
        R = FManager->Process(C);
    else
        R = AppletCommand(C);
    return Transport(C, R);
}

Bytes TCard::Transport(const TCommand& C, const TResponse& R) {
    if (R.Data.empty())
        return Sw(R.Sw);
    if (C.HasData())
        return Announce(R.Data, R.Sw);
    const std::size_t Le = C.P3 == 0 ? 256 : C.P3;
    if (Le != R.Data.size())
        return {0x6C, LengthByte(R.Data.size())};
    return Cat(R.Data, Sw(R.Sw));
}

Bytes TCard::Scripted(const TCommand& C, bool& Matched) {
    for (auto It = FScenario.Rules.begin(); It != FScenario.Rules.end(); ++It) {
        if (!StartsWith(C.Raw, It->Prefix))
            continue;
        const TRule R = *It;
        if (R.Once)
            FScenario.Rules.erase(It);
        Matched = true;
        if (R.IsPending)
            return Announce(R.Pending, R.PendingSw, R.Give);
        FHasPending = false;
        return R.Reply;
    }
    return {};
}

Bytes TCard::Announce(Bytes Data, uint16_t FinalSw, std::optional<std::size_t> Give) {
    FHasPending = true;
    FPending = std::move(Data);
    FPendingSw = FinalSw;
    FGive = Give;
    return {0x61, LengthByte(FPending.size())};
}

Bytes TCard::GetResponse(const TCommand& C) {
    if (!FHasPending || C.P1 != 0 || C.P2 != 0 || C.HasData())
        return Sw(SwConditions);
    const std::size_t Le = C.P3 == 0 ? 256 : C.P3;
    if (FGive) {
        // A card that returns less than it announced.
        const std::size_t N = std::min({*FGive, FPending.size(), Le});
        FHasPending = false;
        return Cat(Bytes(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(N)),
                   Sw(FPendingSw));
    }
    if (Le > FPending.size())
        return {0x6C, LengthByte(FPending.size())};
    Bytes Part(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(Le));
    FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(Le));
    if (!FPending.empty())
        return Cat(Part, {0x61, LengthByte(FPending.size())});
    FHasPending = false;
    return Cat(Part, Sw(FPendingSw));
}

TResponse TCard::Select(const TCommand& C) {
    if (C.P1 != 0x04)
        return {{}, SwNotFound};
    const Bytes& Aid = C.Data;
    if (FState.AppletPresent && Aid == FScenario.AppletAid) {
        FManager->CloseSession();
        FSelected = TSelected::Applet;
        return {};
    }
    // A partial AID of at least the RID selects the card manager.
    if (Aid.size() >= 5 && StartsWith(FScenario.CardManagerAid, Aid)) {
        FManager->CloseSession();
        FSelected = TSelected::CardManager;
        const Bytes& A = FScenario.CardManagerAid;
        Bytes Fci = {0x6F, static_cast<uint8_t>(A.size() + 8), 0x84,
                     static_cast<uint8_t>(A.size())};
        Fci = Cat(Fci, A);
        Fci = Cat(Fci, {0xA5, 0x04, 0x9F, 0x65, 0x01, 0xFF});
        return {Fci, 0x9000};
    }
    // A failed selection leaves the current application selected.
    return {{}, SwNotFound};
}

TResponse TCard::AppletCommand(const TCommand& C) {
    if (C.Cla == 0x10 && C.Ins == 0x06 && C.P1 == 0 && C.P2 == 0) {
        // Version big-endian, then the description in 32 zero-padded bytes.
        Bytes D(FState.AppletDescription.begin(), FState.AppletDescription.end());
        D.resize(32, 0);
        return {Cat(Sw(FState.AppletVersion), D), 0x9000};
    }
    if (C.Cla != 0x10 && C.Cla != 0x00 && C.Cla != 0x80)
        return {{}, SwClaUnknown};
    return {{}, SwInsUnknown};
}

} // namespace vcard

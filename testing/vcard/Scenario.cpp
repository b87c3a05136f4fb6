#include "Scenario.h"

#include <sstream>
#include <stdexcept>

namespace vcard {

namespace {

std::string Trim(const std::string& S) {
    const auto B = S.find_first_not_of(" \t\r");
    if (B == std::string::npos)
        return "";
    const auto E = S.find_last_not_of(" \t\r");
    return S.substr(B, E - B + 1);
}

Bytes HexOfLength(const std::string& Text, std::size_t Length, const char* What) {
    Bytes B = FromHex(Text);
    if (B.size() != Length)
        throw std::invalid_argument(std::string(What) + " needs " + std::to_string(Length) +
                                    " bytes");
    return B;
}

bool PresentAbsent(const std::string& Value) {
    if (Value == "present")
        return true;
    if (Value == "absent")
        return false;
    throw std::invalid_argument("expected present or absent");
}

void ApplyPreset(TScenario& S, const std::string& Name) {
    const TScenario Defaults;
    if (Name == "norva") {
        S.AppletPresent = true;
        S.CplcPresent = true;
        S.CplcPersonalizer = Defaults.CplcPersonalizer;
    } else if (Name == "repair") {
        S.AppletPresent = false;
        S.CplcPresent = true;
        S.CplcPersonalizer = Defaults.CplcPersonalizer;
    } else if (Name == "foreign") {
        S.AppletPresent = false;
        S.CplcPresent = true;
        S.CplcPersonalizer = FromHex("4790");
        S.Atr = FromHex("3B05466F726569"); // "Forei"
    } else if (Name == "no-cplc") {
        S.AppletPresent = false;
        S.CplcPresent = false;
    } else {
        throw std::invalid_argument("unknown preset " + Name);
    }
}

// on PREFIX reply HEX [once]
// on PREFIX pending HEX [sw HEX] [give N] [once]
TRule ReadRule(std::istringstream& In) {
    TRule R;
    std::string Prefix, Kind, Value;
    if (!(In >> Prefix >> Kind >> Value))
        throw std::invalid_argument("expected: on PREFIX reply|pending HEX");
    R.Prefix = FromHex(Prefix);
    if (Kind == "reply") {
        R.Reply = FromHex(Value);
        if (R.Reply.size() < 2)
            throw std::invalid_argument("a reply needs a status word");
    } else if (Kind == "pending") {
        R.IsPending = true;
        R.Pending = FromHex(Value);
    } else {
        throw std::invalid_argument("expected reply or pending, not " + Kind);
    }
    std::string Word;
    while (In >> Word) {
        if (Word == "once") {
            R.Once = true;
        } else if (Word == "sw" && R.IsPending && In >> Value) {
            const Bytes B = HexOfLength(Value, 2, "sw");
            R.PendingSw = static_cast<uint16_t>(B[0] << 8 | B[1]);
        } else if (Word == "give" && R.IsPending && In >> Value) {
            R.Give = std::stoul(Value);
        } else {
            throw std::invalid_argument("unexpected " + Word);
        }
    }
    return R;
}

} // namespace

TScenario ReadScenario(const std::string& Text) {
    TScenario S;
    std::istringstream Lines(Text);
    std::string Line;
    for (int Number = 1; std::getline(Lines, Line); ++Number) {
        const auto Hash = Line.find('#');
        if (Hash != std::string::npos)
            Line.erase(Hash);
        Line = Trim(Line);
        if (Line.empty())
            continue;
        std::istringstream In(Line);
        std::string Key;
        In >> Key;
        std::string Rest;
        std::getline(In, Rest);
        Rest = Trim(Rest);
        try {
            if (Key == "preset")
                ApplyPreset(S, Rest);
            else if (Key == "atr")
                S.Atr = FromHex(Rest);
            else if (Key == "applet")
                S.AppletPresent = PresentAbsent(Rest);
            else if (Key == "applet-aid")
                S.AppletAid = FromHex(Rest);
            else if (Key == "applet-version") {
                const Bytes B = HexOfLength(Rest, 2, "applet-version");
                S.AppletVersion = static_cast<uint16_t>(B[0] << 8 | B[1]);
            } else if (Key == "applet-description") {
                if (Rest.size() > 32)
                    throw std::invalid_argument("at most 32 characters");
                S.AppletDescription = Rest;
            } else if (Key == "cplc")
                S.CplcPresent = PresentAbsent(Rest);
            else if (Key == "cplc-personalizer")
                S.CplcPersonalizer = HexOfLength(Rest, 2, "cplc-personalizer");
            else if (Key == "cplc-date")
                S.CplcDate = HexOfLength(Rest, 2, "cplc-date");
            else if (Key == "cplc-serial")
                S.CplcSerial = HexOfLength(Rest, 4, "cplc-serial");
            else if (Key == "on") {
                std::istringstream RuleIn(Rest);
                S.Rules.push_back(ReadRule(RuleIn));
            } else if (Key == "gp-keys") {
                S.KeyEnc = S.KeyMac = S.KeyDek = HexOfLength(Rest, 16, "gp-keys");
            } else if (Key == "gp-key-enc") {
                S.KeyEnc = HexOfLength(Rest, 16, "gp-key-enc");
            } else if (Key == "gp-key-mac") {
                S.KeyMac = HexOfLength(Rest, 16, "gp-key-mac");
            } else if (Key == "gp-key-dek") {
                S.KeyDek = HexOfLength(Rest, 16, "gp-key-dek");
            } else if (Key == "gp-key-version") {
                S.KeyVersion = HexOfLength(Rest, 1, "gp-key-version")[0];
            } else if (Key == "gp-sequence-counter") {
                const Bytes B = HexOfLength(Rest, 2, "gp-sequence-counter");
                S.SequenceCounter = static_cast<uint16_t>(B[0] << 8 | B[1]);
            } else if (Key == "gp-diversification") {
                S.Diversification = HexOfLength(Rest, 10, "gp-diversification");
            } else if (Key == "gp-card-challenge") {
                S.CardChallenge = HexOfLength(Rest, 6, "gp-card-challenge");
            } else if (Key == "gp-reply") {
                std::istringstream In2(Rest);
                unsigned N = 0;
                std::string SwText;
                if (!(In2 >> N >> SwText) || N == 0)
                    throw std::invalid_argument("expected: gp-reply N HHHH");
                const Bytes B = HexOfLength(SwText, 2, "gp-reply");
                S.SessionReplies.emplace_back(N, static_cast<uint16_t>(B[0] << 8 | B[1]));
            } else if (Key == "gp-remove-after") {
                S.SessionRemoveAfter = static_cast<unsigned>(std::stoul(Rest));
            } else if (Key == "install-version") {
                const Bytes B = HexOfLength(Rest, 2, "install-version");
                S.InstallVersion = static_cast<uint16_t>(B[0] << 8 | B[1]);
            } else if (Key == "install-description") {
                if (Rest.size() > 32)
                    throw std::invalid_argument("at most 32 characters");
                S.InstallDescription = Rest;
            } else if (Key == "remove-after")
                S.RemoveAfter = static_cast<unsigned>(std::stoul(Rest));
            else
                throw std::invalid_argument("unknown key " + Key);
        } catch (const std::exception& E) {
            throw std::runtime_error("scenario line " + std::to_string(Number) + ": " + E.what());
        }
    }
    if (S.Atr.size() < 2 || S.Atr.size() > 33)
        throw std::runtime_error("scenario: an ATR has 2 to 33 bytes");
    return S;
}

} // namespace vcard

// The scenario: defaults and the INI-style file that the program reads.

#include "SimCodec.h"
#include "UpdateServerSim.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

// A test key and IV byte; a scenario for a real client sets its own.
const char kDefaultKey[] = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";

// The applet's package and the applet itself on the card.
const char kPackageAid[] = "4D69726F76616E746150";  // 10 bytes
const char kAppletAid[] = "4D69726F76616E74615344"; // 11 bytes, the client's applet AID
const char kCardManagerAid[] = "A0000000030000";

std::string LenHex(size_t n) {
    return simcodec::ToHex(std::vector<uint8_t>{uint8_t(n)});
}
std::string Lv(const std::string& hex) {
    return LenHex(hex.size() / 2) + hex;
}
std::string Apdu(const std::string& header, const std::string& data) {
    return header + LenHex(data.size() / 2) + data;
}

std::vector<TSimCardCmd> DefaultSequence() {
    // A small load file: the C4 tag, its length, then header and directory
    // components, sent in two LOAD blocks.
    std::string components =
        "01000FDECAFFED010204000110" + std::string(kPackageAid) + "02001F000F001F000A000B0000";
    std::string loadFile = "C4" + LenHex(components.size() / 2) + components;
    std::string block0 = loadFile.substr(0, 32), block1 = loadFile.substr(32);
    std::vector<TSimCardCmd> seq;
    seq.push_back({"DELETE", "true", Apdu("80E40080", "4F" + Lv(kPackageAid))});
    seq.push_back({"INSTALL_FOR_LOAD", "false",
                   Apdu("80E60200", Lv(kPackageAid) + Lv(kCardManagerAid) + "000000")});
    seq.push_back({"LOAD_0", "false", Apdu("80E80000", block0)});
    seq.push_back({"LOAD_1", "false", Apdu("80E88001", block1)});
    seq.push_back({"INSTALL_FOR_INSTALL", "false",
                   Apdu("80E60C00", Lv(kPackageAid) + Lv(kAppletAid) + Lv(kAppletAid) + "0100" +
                                        "02C900" + "00")});
    return seq;
}

template <size_t N> std::array<uint8_t, N> FixedHex(const std::string& text, const char* what) {
    std::optional<simcodec::TBytes> b = simcodec::FromHex(text);
    if (!b || b->size() != N)
        throw std::runtime_error(std::string(what) + " must be " + std::to_string(N) +
                                 " bytes of hex text");
    std::array<uint8_t, N> a;
    std::copy(b->begin(), b->end(), a.begin());
    return a;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// \n \r \t \\ \" and \xHH; a value in double quotes keeps its blanks.
std::string Unescape(const std::string& v) {
    std::string s = v;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            std::optional<simcodec::TBytes> b =
                i + 2 < s.size() ? simcodec::FromHex(s.substr(i + 1, 2)) : std::nullopt;
            if (!b)
                throw std::runtime_error("bad \\x escape");
            out += static_cast<char>((*b)[0]);
            i += 2;
            break;
        }
        default:
            out += c;
        }
    }
    return out;
}

uint64_t Number(const std::string& v, uint64_t max) {
    size_t used = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(v, &used, 0);
    } catch (const std::exception&) {
        throw std::runtime_error("not a number: " + v);
    }
    if (used != v.size() || v[0] == '-' || n > max)
        throw std::runtime_error("not a number in range: " + v);
    return n;
}

bool Bool(const std::string& v) {
    if (v == "true" || v == "yes" || v == "1")
        return true;
    if (v == "false" || v == "no" || v == "0")
        return false;
    throw std::runtime_error("not a Boolean: " + v);
}

std::optional<std::string> AttrValue(const std::string& v) {
    if (v == "(none)")
        return std::nullopt;
    return v;
}

// "NAME | OPTIONAL | HEX"
TSimCardCmd CardCmd(const std::string& v) {
    size_t a = v.find('|');
    size_t b = a == std::string::npos ? a : v.find('|', a + 1);
    if (b == std::string::npos)
        throw std::runtime_error("cmd wants NAME | OPTIONAL | HEX");
    return {AttrValue(Trim(v.substr(0, a))), AttrValue(Trim(v.substr(a + 1, b - a - 1))),
            Trim(v.substr(b + 1))};
}

using TSetter = std::function<void(const std::string&)>;

void ApplyReplyKey(TSimReply& r, const std::string& key, const std::string& v, bool& seqStarted) {
    if (key == "index")
        r.Index = static_cast<int>(Number(v, 1u << 30));
    else if (key == "command")
        r.Command = v;
    else if (key == "occurrence")
        r.Occurrence = static_cast<int>(Number(v, 1u << 30));
    else if (key == "mode") {
        if (v == "answer")
            r.Mode = TSimReply::Answer;
        else if (v == "hold")
            r.Mode = TSimReply::Hold;
        else if (v == "close")
            r.Mode = TSimReply::Close;
        else
            throw std::runtime_error("mode is answer, hold or close");
    } else if (key == "hold_ms")
        r.HoldMs = static_cast<int>(Number(v, 3600000));
    else if (key == "status")
        r.HttpStatus = static_cast<int>(Number(v, 999));
    else if (key == "reason")
        r.Reason = v;
    else if (key == "version")
        r.HttpVersion = v;
    else if (key == "header")
        r.Headers.push_back(v);
    else if (key == "keep_alive")
        r.KeepAlive = Bool(v);
    else if (key == "no_content_length")
        r.NoContentLength = Bool(v);
    else if (key == "status_message")
        r.StatusMessage = v;
    else if (key == "details")
        r.Details = v;
    else if (key == "details_encoded")
        r.DetailsEncoded = v;
    else if (key == "next_action")
        r.NextAction = v;
    else if (key == "session_id")
        r.SessionID = v;
    else if (key == "norva_command")
        r.NorvaCommand = v;
    else if (key == "cmd") {
        if (!seqStarted) {
            r.CardCmdSeq.emplace();
            seqStarted = true;
        }
        r.CardCmdSeq->push_back(CardCmd(v));
    } else if (key == "no_commands") {
        if (Bool(v))
            r.CardCmdSeq.emplace();
    } else if (key == "data_xml")
        r.DataXml = v;
    else if (key == "omit") {
        std::stringstream ss(v);
        for (std::string item; std::getline(ss, item, ',');)
            if (!Trim(item).empty())
                r.Omit.insert(Trim(item));
    } else if (key == "xml")
        r.Xml = v;
    else if (key == "body")
        r.Body = v;
    else
        throw std::runtime_error("unknown key " + key);
}

void ApplyKey(TSimScenario& s, const std::string& section, const std::string& key,
              const std::string& v, bool& seqStarted) {
    auto u32 = [&](std::optional<uint32_t>& f) {
        f = static_cast<uint32_t>(Number(v, 0xFFFFFFFF));
    };
    auto u16 = [&](std::optional<uint32_t>& f) { f = static_cast<uint32_t>(Number(v, 0xFFFF)); };
    auto bad = [&] { throw std::runtime_error("unknown key " + key + " in [" + section + "]"); };
    if (section == "transport") {
        if (key == "key")
            s.Key = FixedHex<24>(v, "key");
        else if (key == "iv")
            s.IV = static_cast<uint8_t>(Number(v, 0xFF));
        else
            bad();
    } else if (section == "session") {
        if (key == "session_id")
            s.SessionID = v;
        else if (key == "next_action")
            s.NextAction = v;
        else if (key == "finish_message")
            s.FinishMessage = v;
        else if (key == "reject_problems")
            s.RejectProblems = Bool(v);
        else if (key == "hold_ms")
            s.HoldMs = static_cast<int>(Number(v, 3600000));
        else
            bad();
    } else if (section == "card") {
        if (key == "client_type")
            s.ClientType = v;
        else if (key == "ver_major")
            u16(s.VerMajor);
        else if (key == "ver_minor")
            u16(s.VerMinor);
        else if (key == "ver_release")
            u16(s.VerRelease);
        else if (key == "ver_build")
            u16(s.VerBuild);
        else if (key == "applet_version")
            u16(s.AppletVersion);
        else if (key == "applet_description")
            s.AppletDescription = v;
        else if (key == "serial")
            u32(s.CardSerial);
        else if (key == "personalizer")
            u16(s.Personalizer);
        else if (key == "date")
            u16(s.Date);
        else if (key == "language")
            s.Language = v;
        else if (key == "repair")
            s.Repair = Bool(v);
        else
            bad();
    } else if (section == "velk") {
        if (key == "serial")
            u32(s.VelkSerial);
        else if (key == "boot_version")
            u32(s.BootVersion);
        else if (key == "boot_crc")
            u32(s.BootCrc);
        else if (key == "firmware_version")
            u32(s.FirmwareVersion);
        else if (key == "firmware_crc")
            u32(s.FirmwareCrc);
        else if (key == "lock_bits")
            u32(s.LockBits);
        else
            bad();
    } else if (section == "scp") {
        if (key == "enc_key")
            s.EncKey = FixedHex<16>(v, "enc_key");
        else if (key == "mac_key")
            s.MacKey = FixedHex<16>(v, "mac_key");
        else if (key == "host_challenge")
            s.HostChallenge = FixedHex<8>(v, "host_challenge");
        else if (key == "key_version")
            s.KeyVersion = static_cast<uint8_t>(Number(v, 0xFF));
        else if (key == "key_id")
            s.KeyId = static_cast<uint8_t>(Number(v, 0xFF));
        else if (key == "security_level")
            s.SecurityLevel = static_cast<uint8_t>(Number(v, 0xFF));
        else if (key == "diversification_data") {
            std::array<uint8_t, 10> d = FixedHex<10>(v, "diversification_data");
            s.DiversificationData = std::vector<uint8_t>(d.begin(), d.end());
        } else if (key == "card_key_version")
            s.CardKeyVersion = static_cast<uint8_t>(Number(v, 0xFF));
        else
            bad();
    } else if (section == "sequence") {
        if (key != "cmd")
            bad();
        if (!seqStarted) {
            s.CardCmdSeq.clear();
            seqStarted = true;
        }
        s.CardCmdSeq.push_back(CardCmd(v));
    } else if (section == "result") {
        if (key == "name")
            s.ResultName = v;
        else if (key == "code")
            s.ResultCode = static_cast<uint32_t>(Number(v, 0xFFFFFFFF));
        else if (key == "text")
            s.ResultText = v;
        else
            bad();
    } else {
        throw std::runtime_error("unknown section [" + section + "]");
    }
}

} // namespace

TSimScenario::TSimScenario() {
    Key = FixedHex<24>(kDefaultKey, "key");
    IV = 0x5A;
    for (uint8_t i = 0; i < 16; ++i)
        EncKey[i] = MacKey[i] = static_cast<uint8_t>(0x40 + i);
    CardCmdSeq = DefaultSequence();
}

TSimScenario ParseSimScenario(const std::string& text, const std::string& fileName) {
    TSimScenario s;
    std::string section;
    bool seqStarted = false, replySeqStarted = false;
    std::istringstream in(text);
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        try {
            if (t.front() == '[') {
                if (t.back() != ']')
                    throw std::runtime_error("section line without ]");
                section = Trim(t.substr(1, t.size() - 2));
                if (section == "reply") {
                    s.Replies.emplace_back();
                    replySeqStarted = false;
                }
                continue;
            }
            size_t eq = t.find('=');
            if (eq == std::string::npos)
                throw std::runtime_error("line without =");
            std::string key = Trim(t.substr(0, eq));
            std::string value = Unescape(Trim(t.substr(eq + 1)));
            if (section == "reply")
                ApplyReplyKey(s.Replies.back(), key, value, replySeqStarted);
            else
                ApplyKey(s, section, key, value, seqStarted);
        } catch (const std::exception& e) {
            throw std::runtime_error(fileName + ":" + std::to_string(lineNo) + ": " + e.what());
        }
    }
    return s;
}

TSimScenario LoadSimScenario(const std::string& fileName) {
    std::ifstream f(fileName, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read scenario file " + fileName);
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseSimScenario(ss.str(), fileName);
}

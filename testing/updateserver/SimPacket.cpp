#include "SimPacket.h"

#include "SimCodec.h"

#include <cstring>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace simpacket {

namespace {

const char kDeclaration[] = "<?xml version='1.0'?>";

std::string Text(const xmlChar* s) {
    return s ? simcodec::Utf8ToLatin1(reinterpret_cast<const char*>(s)) : std::string();
}

std::string Name(const xmlNode* n) {
    return Text(n->name);
}

std::string Content(const xmlNode* n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = Text(c);
    xmlFree(c);
    return s;
}

std::vector<xmlNode*> ElementChildren(xmlNode* n) {
    std::vector<xmlNode*> v;
    for (xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            v.push_back(c);
    return v;
}

bool HasTextChildren(xmlNode* n) {
    for (xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            return true;
    return false;
}

std::vector<std::string> AttributeNames(xmlNode* n) {
    std::vector<std::string> v;
    for (xmlAttr* a = n->properties; a; a = a->next)
        v.push_back(Text(a->name));
    return v;
}

std::optional<std::string> Attribute(xmlNode* n, const char* name) {
    for (xmlAttr* a = n->properties; a; a = a->next) {
        if (std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0 && !a->ns)
            return Content(reinterpret_cast<xmlNode*>(a));
    }
    return std::nullopt;
}

// Content below the command element as (path, value) pairs; leaves give
// their text, every element its attributes.
void Flatten(xmlNode* e, const std::string& prefix, TSimRequest& req) {
    std::map<std::string, int> seen;
    for (xmlNode* c : ElementChildren(e)) {
        std::string name = Name(c);
        int n = ++seen[name];
        std::string path = prefix + name + (n > 1 ? "[" + std::to_string(n) + "]" : "");
        for (xmlAttr* a = c->properties; a; a = a->next)
            req.Fields.emplace_back(path + "/@" + Text(a->name),
                                    Content(reinterpret_cast<xmlNode*>(a)));
        if (ElementChildren(c).empty()) {
            req.Fields.emplace_back(path, Content(c));
        } else {
            if (HasTextChildren(c))
                req.Problems.push_back(path + " holds both text and elements");
            Flatten(c, path + "/", req);
        }
    }
}

enum EKind { Empty, Number, TextKind, UpperHex };
struct TFieldRule {
    const char* Path;
    EKind Kind;
    uint64_t Max;
};

const TFieldRule kClientVersion[] = {
    {"ClientVersion/@verMajor", Number, 0xFFFF},   {"ClientVersion/@verMinor", Number, 0xFFFF},
    {"ClientVersion/@verRelease", Number, 0xFFFF}, {"ClientVersion/@verBuild", Number, 0xFFFF},
    {"ClientVersion/@clientType", TextKind, 0},    {"ClientVersion", Empty, 0}};
const TFieldRule kAppletInfo[] = {{"AppletInfo/@version", Number, 0xFFFF},
                                  {"AppletInfo/@description", TextKind, 0},
                                  {"AppletInfo", Empty, 0}};
const TFieldRule kPersoAndLanguage[] = {{"PersonalizationInfo/@serial", Number, 0xFFFFFFFF},
                                        {"PersonalizationInfo/@personalizer", Number, 0xFFFF},
                                        {"PersonalizationInfo/@date", Number, 0xFFFF},
                                        {"PersonalizationInfo", Empty, 0},
                                        {"Language/@ID", TextKind, 0},
                                        {"Language", Empty, 0}};
const TFieldRule kVelkInfo[] = {{"operationName", TextKind, 0},
                                {"serial", Number, 0xFFFFFFFF},
                                {"versioninfo/boot_version", Number, 0xFFFFFFFF},
                                {"versioninfo/boot_crc", Number, 0xFFFFFFFF},
                                {"versioninfo/firmware_version", Number, 0xFFFFFFFF},
                                {"versioninfo/firmware_crc", Number, 0xFFFFFFFF},
                                {"versioninfo/lock_bits", Number, 0xFFFFFFFF}};
const TFieldRule kCardResponse[] = {{"CardResponse/@code", Number, 0xFFFF},
                                    {"CardResponse", UpperHex, 0}};
const TFieldRule kCommandRes[] = {{"CardCommandRes/@name", TextKind, 0},
                                  {"CardCommandRes/@code", Number, 0xFFFFFFFF},
                                  {"CardCommandRes", TextKind, 0}};

const char* const kLanguages[] = {"lngEnglish",   "lngCroatian",     "lngFrench",  "lngGerman",
                                  "lngItalian",   "lngPolish",       "lngRussian", "lngSpanish",
                                  "lngUkrainian", "lngPortugueseBR", "lngPersian"};

template <size_t N> void Append(std::vector<TFieldRule>& v, const TFieldRule (&a)[N]) {
    v.insert(v.end(), a, a + N);
}

std::vector<TFieldRule> RulesOf(const std::string& cmd) {
    std::vector<TFieldRule> v;
    if (cmd == "cmdCheckPrerequisites" || cmd == "cmdCheckPrerequisitesForRepair") {
        Append(v, kClientVersion);
        if (cmd == "cmdCheckPrerequisites")
            Append(v, kAppletInfo);
        Append(v, kPersoAndLanguage);
    } else if (cmd == "cmdCheckVelkInfo") {
        Append(v, kVelkInfo);
    } else if (cmd == "cmdCardAuth" || cmd == "cmdCardAuthRes") {
        Append(v, kCardResponse);
    } else if (cmd == "cmdCardAppletUpdateRes") {
        Append(v, kCommandRes);
    }
    return v;
}

bool HasAll(const TSimRequest& req, const std::vector<TFieldRule>& rules) {
    for (const TFieldRule& f : rules)
        if (!req.HasField(f.Path))
            return false;
    return true;
}

void CheckFields(TSimRequest& req) {
    std::vector<TFieldRule> rules = RulesOf(req.Command);
    for (const TFieldRule& f : rules) {
        if (!req.HasField(f.Path)) {
            req.Problems.push_back("missing " + std::string(f.Path));
            continue;
        }
        std::string v = req.Field(f.Path);
        switch (f.Kind) {
        case Empty:
            if (!v.empty())
                req.Problems.push_back(std::string(f.Path) + " holds text");
            break;
        case Number:
            CanonicalNumber(req, f.Path, v, f.Max);
            break;
        case UpperHex:
            if (v.size() % 2 != 0 || v.find_first_not_of("0123456789ABCDEF") != std::string::npos)
                req.Problems.push_back(std::string(f.Path) + " is not upper-case hex text: " + v);
            break;
        case TextKind:
            break;
        }
    }
    for (const auto& [path, value] : req.Fields) {
        bool known = false;
        for (const TFieldRule& f : rules)
            known = known || path == f.Path;
        if (!known)
            req.Problems.push_back("unexpected " + path);
    }
    if (req.HasField("Language/@ID")) {
        std::string id = req.Field("Language/@ID");
        bool ok = false;
        for (const char* l : kLanguages)
            ok = ok || id == l;
        if (!ok)
            req.Problems.push_back("Language/@ID is not a language name: " + id);
    }
}

// The packet exactly as the client's fixed templates write it from the
// values read; any other spelling (quotes, blanks, order) is a fault.
std::optional<std::string> Canonical(const TSimRequest& req) {
    std::vector<TFieldRule> rules = RulesOf(req.Command);
    if (!HasAll(req, rules) || !req.ProtoVersion)
        return std::nullopt;
    // The client escapes the five XML special characters, CR, LF and tab in
    // every text it inserts; the values read here are unescaped again.
    auto F = [&](const char* p) {
        std::string out;
        for (char ch : req.Field(p)) {
            switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += ch;
            }
        }
        return out;
    };
    const std::string& c = req.Command;
    std::string content;
    if (c == "cmdCheckPrerequisites" || c == "cmdCheckPrerequisitesForRepair") {
        content = "<ClientVersion  verMajor='" + F("ClientVersion/@verMajor") + "' verMinor='" +
                  F("ClientVersion/@verMinor") + "' verRelease='" + F("ClientVersion/@verRelease") +
                  "' verBuild='" + F("ClientVersion/@verBuild") + "' clientType='" +
                  F("ClientVersion/@clientType") + "'/>";
        if (c == "cmdCheckPrerequisites")
            content += "<AppletInfo version='" + F("AppletInfo/@version") + "' description='" +
                       F("AppletInfo/@description") + "'/>";
        content += "<PersonalizationInfo serial='" + F("PersonalizationInfo/@serial") +
                   "' personalizer='" + F("PersonalizationInfo/@personalizer") + "' date='" +
                   F("PersonalizationInfo/@date") + "'/><Language ID='" + F("Language/@ID") + "'/>";
    } else if (c == "cmdCheckVelkInfo") {
        content = "<operationName>" + F("operationName") + "</operationName><serial>" +
                  F("serial") + "</serial><versioninfo>";
        for (const char* w :
             {"boot_version", "boot_crc", "firmware_version", "firmware_crc", "lock_bits"})
            content += std::string("<") + w + ">" + F(("versioninfo/" + std::string(w)).c_str()) +
                       "</" + w + ">";
        content += "</versioninfo>";
    } else if (c == "cmdCardAuth" || c == "cmdCardAuthRes") {
        std::string text = F("CardResponse");
        content = "<CardResponse code='" + F("CardResponse/@code") + "'" +
                  (text.empty() ? "/>" : ">" + text + "</CardResponse>");
    } else if (c == "cmdCardAppletUpdateRes") {
        content = "<CardCommandRes name='" + F("CardCommandRes/@name") + "' code='" +
                  F("CardCommandRes/@code") + "'>" + F("CardCommandRes") + "</CardCommandRes>";
    } else {
        return std::nullopt;
    }
    std::string session;
    if (req.SessionID)
        session =
            " SessionID='" + *req.SessionID + "' CardSerial='" + req.CardSerial.value_or("") + "'";
    return std::string(kDeclaration) + "<x:packet xmlns:x='urn:Norva'><NVUpdate ProtoVersion='" +
           *req.ProtoVersion + "'" + session + "><Command cmdName='" + c + "'><Body><" + c + ">" +
           content + "</" + c + "></Body></Command></NVUpdate></x:packet>";
}

std::string Excerpt(const std::string& s, size_t at) {
    size_t from = at > 20 ? at - 20 : 0;
    return "\"" + s.substr(from, 50) + "\"";
}

struct TDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct TCtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

} // namespace

bool IsKnownCommand(const std::string& name) {
    for (const char* c :
         {"cmdCheckPrerequisites", "cmdCheckPrerequisitesForRepair", "cmdCheckVelkInfo",
          "cmdCardAuth", "cmdCardAuthRes", "cmdCardAppletUpdateRes"})
        if (name == c)
            return true;
    return false;
}

std::optional<uint64_t> CanonicalNumber(TSimRequest& req, const std::string& path,
                                        const std::string& v, uint64_t max) {
    bool digits =
        !v.empty() && v.size() <= 20 && v.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || (v.size() > 1 && v[0] == '0')) {
        req.Problems.push_back(path +
                               " is not an unsigned decimal number without leading zeros: " + v);
        return std::nullopt;
    }
    uint64_t n = 0;
    for (char ch : v) {
        if (n > (UINT64_MAX - 9) / 10) {
            n = UINT64_MAX;
            break;
        }
        n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (n > max) {
        req.Problems.push_back(path + " is out of range: " + v);
        return std::nullopt;
    }
    return n;
}

std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool ParseHttp(TSimRequest& req) {
    const std::string& raw = req.Raw;
    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        req.Problems.push_back("no complete request head (CR LF CR LF)");
        return false;
    }
    std::string head = raw.substr(0, headEnd);
    std::vector<std::string> lines;
    for (size_t pos = 0;;) {
        size_t e = head.find("\r\n", pos);
        lines.push_back(head.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos)
            break;
        pos = e + 2;
    }
    req.RequestLine = lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.find_first_of("\r\n") != std::string::npos)
            req.Problems.push_back("bare CR or LF in header line " + std::to_string(i));
        size_t colon = l.find(':');
        if (colon == std::string::npos) {
            req.Problems.push_back("header line without a colon: " + l);
            req.Headers.emplace_back(l, "");
            continue;
        }
        if (l.compare(colon, 2, ": ") != 0)
            req.Problems.push_back("header line without \": \": " + l);
        size_t v = colon + 1;
        if (v < l.size() && l[v] == ' ')
            ++v;
        req.Headers.emplace_back(l.substr(0, colon), l.substr(v));
    }
    if (req.RequestLine != "POST /norvaupdate HTTP/1.0")
        req.Problems.push_back("request line is not \"POST /norvaupdate HTTP/1.0\": " +
                               req.RequestLine);
    std::string body = raw.substr(headEnd + 4);
    std::optional<std::string> length, contentType, host;
    for (const auto& [n, v] : req.Headers) {
        if (n == "Content-Length")
            length = v;
        else if (n == "Content-Type")
            contentType = v;
        else if (n == "Host")
            host = v;
    }
    if (!host)
        req.Problems.push_back("no Host header");
    if (contentType != "application/x-www-form-urlencoded")
        req.Problems.push_back("Content-Type is not application/x-www-form-urlencoded");
    if (!length) {
        req.Problems.push_back("no Content-Length header");
        req.Body = body;
        return true;
    }
    if (length->empty() || length->size() > 9 ||
        length->find_first_not_of("0123456789") != std::string::npos) {
        req.Problems.push_back("Content-Length is not a number: " + *length);
        req.Body = body;
        return true;
    }
    size_t n = std::stoul(*length);
    if (body.size() < n) {
        req.Problems.push_back("body of " + std::to_string(body.size()) +
                               " bytes is shorter than Content-Length " + *length);
        req.Body = body;
    } else {
        req.Body = body.substr(0, n);
        if (body.size() > n)
            req.Problems.push_back(std::to_string(body.size() - n) + " bytes after the body");
    }
    return true;
}

bool DecodeBody(const TSimScenario& scenario, TSimRequest& req) {
    if (req.Body.empty()) {
        req.Problems.push_back("empty body");
        return false;
    }
    std::string why;
    std::optional<std::string> inner = simcodec::ChannelDecodeStrict(req.Body, &why);
    if (!inner) {
        req.Problems.push_back("body is not unpadded Base64: " + why);
        return false;
    }
    std::optional<std::string> cipher = simcodec::Base64DecodeStrict(*inner, &why);
    if (!cipher) {
        req.Problems.push_back("inner text is not padded Base64: " + why);
        return false;
    }
    req.Packet = simcodec::TdesCfb8(scenario.Key, scenario.IV, *cipher, false);
    req.Decoded = true;
    return true;
}

void ParsePacket(TSimRequest& req) {
    const std::string& p = req.Packet;
    if (p.compare(0, std::strlen(kDeclaration), kDeclaration) != 0)
        req.Problems.push_back("packet does not begin with " + std::string(kDeclaration));
    if (p.find_first_of("\r\n") != std::string::npos)
        req.Problems.push_back("packet is not one line");

    std::unique_ptr<xmlParserCtxt, TCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) {
        req.Problems.push_back("XML parser unavailable");
        return;
    }
    // Packets are 8-bit texts: read as Latin-1 so every byte passes; no
    // network, no entity expansion, no external subset.
    std::unique_ptr<xmlDoc, TDocFree> doc(
        xmlCtxtReadMemory(ctxt.get(), p.data(), static_cast<int>(p.size()), nullptr, "ISO-8859-1",
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        const xmlError* e = xmlCtxtGetLastError(ctxt.get());
        std::string msg = e && e->message ? e->message : "unknown error";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
            msg.pop_back();
        req.Problems.push_back("packet is not well-formed XML: " + msg +
                               (e ? " (column " + std::to_string(e->int2) + ")" : ""));
        return;
    }
    if (doc->intSubset || doc->extSubset)
        req.Problems.push_back("packet declares a document type");

    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || Name(root) != "packet" || !root->ns || Text(root->ns->href) != "urn:Norva" ||
        Text(root->ns->prefix) != "x") {
        req.Problems.push_back("root element is not x:packet in the namespace urn:Norva");
        return;
    }
    std::vector<xmlNode*> top = ElementChildren(root);
    if (top.size() != 1 || Name(top[0]) != "NVUpdate" || top[0]->ns) {
        req.Problems.push_back("x:packet does not hold exactly one NVUpdate element");
        return;
    }
    xmlNode* nv = top[0];
    req.ProtoVersion = Attribute(nv, "ProtoVersion");
    req.SessionID = Attribute(nv, "SessionID");
    req.CardSerial = Attribute(nv, "CardSerial");
    if (req.ProtoVersion != "1")
        req.Problems.push_back("ProtoVersion is not 1");
    if (req.SessionID.has_value() != req.CardSerial.has_value())
        req.Problems.push_back("SessionID and CardSerial do not come together");
    for (const std::string& a : AttributeNames(nv))
        if (a != "ProtoVersion" && a != "SessionID" && a != "CardSerial")
            req.Problems.push_back("unexpected NVUpdate attribute " + a);
    if (req.SessionID)
        CanonicalNumber(req, "SessionID", *req.SessionID, 0xFFFFFFFF);
    if (req.CardSerial)
        CanonicalNumber(req, "CardSerial", *req.CardSerial, 0xFFFFFFFF);

    std::vector<xmlNode*> cmds = ElementChildren(nv);
    if (cmds.size() != 1 || Name(cmds[0]) != "Command") {
        req.Problems.push_back("NVUpdate does not hold exactly one Command element");
        return;
    }
    std::optional<std::string> cmdName = Attribute(cmds[0], "cmdName");
    if (!cmdName) {
        req.Problems.push_back("Command has no cmdName");
        return;
    }
    req.Command = *cmdName;
    if (!IsKnownCommand(req.Command))
        req.Problems.push_back("unknown command " + req.Command);
    std::vector<xmlNode*> bodies = ElementChildren(cmds[0]);
    if (bodies.size() != 1 || Name(bodies[0]) != "Body") {
        req.Problems.push_back("Command does not hold exactly one Body element");
        return;
    }
    std::vector<xmlNode*> inner = ElementChildren(bodies[0]);
    if (inner.size() != 1 || Name(inner[0]) != req.Command) {
        req.Problems.push_back("Body does not hold exactly one element named " + req.Command);
        return;
    }
    Flatten(inner[0], "", req);
    if (!IsKnownCommand(req.Command))
        return;
    CheckFields(req);
    if (std::optional<std::string> canon = Canonical(req); canon && *canon != p) {
        size_t at = 0;
        while (at < p.size() && at < canon->size() && p[at] == (*canon)[at])
            ++at;
        req.Problems.push_back("packet differs from the client's fixed format at offset " +
                               std::to_string(at) + ": " + Excerpt(p, at) + " where " +
                               Excerpt(*canon, at) + " belongs");
    }
}

} // namespace simpacket

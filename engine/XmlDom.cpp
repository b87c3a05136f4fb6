#include "XmlDom.h"

#include "XmlShape.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <mutex>
#include <new>

struct TXmlDocumentHolder {
    explicit TXmlDocumentHolder(xmlDocPtr d) : Doc(d) {}
    ~TXmlDocumentHolder() { xmlFreeDoc(Doc); }
    TXmlDocumentHolder(const TXmlDocumentHolder&) = delete;
    TXmlDocumentHolder& operator=(const TXmlDocumentHolder&) = delete;
    xmlDocPtr Doc;
};

namespace {

// Entities inside a text may expand it; the parser bounds amplification, and
// this bounds what one node text may grow to on top of that.
constexpr size_t kMaxNodeText = 4u << 20;

// The loader is process-wide in libxml2, so the refusal applies only while
// this thread parses a reply; other users of the library keep theirs.
thread_local bool tParsingReply = false;
xmlExternalEntityLoader gPreviousLoader = nullptr;

xmlParserInputPtr RefusingLoader(const char* URL, const char* ID, xmlParserCtxtPtr ctxt) {
    if (tParsingReply)
        return nullptr;
    return gPreviousLoader ? gPreviousLoader(URL, ID, ctxt) : nullptr;
}

void InitLibXml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        gPreviousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(RefusingLoader);
    });
}

void SilentXPathError(void*, xmlErrorPtr) {}

struct TParseGuard {
    TParseGuard() { tParsingReply = true; }
    ~TParseGuard() { tParsingReply = false; }
    TParseGuard(const TParseGuard&) = delete;
    TParseGuard& operator=(const TParseGuard&) = delete;
};

constexpr int kBaseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_IGNORE_ENC |
                             XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// One parse of the bytes; null when the text is not well-formed (or, when
// validating, not valid).
xmlDocPtr ParseOnce(xmlParserCtxtPtr ctxt, const std::string& Bytes, int Options) {
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, Bytes.data(), static_cast<int>(Bytes.size()),
                                      "reply.xml", "ISO-8859-1", Options);
    if (doc && (!ctxt->wellFormed || ((Options & XML_PARSE_DTDVALID) && !ctxt->valid))) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    return doc;
}

// libxml2 hands texts out as UTF-8; the program's texts are the original
// bytes, which the ISO-8859-1 reading maps one to one onto U+0000..U+00FF.
void AppendLatin1(std::string& Out, const xmlChar* Utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(Utf8);
    while (*p) {
        uint32_t cp;
        int len;
        if (*p < 0x80) {
            cp = *p;
            len = 1;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            len = 2;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            len = 3;
        } else {
            cp = *p & 0x07;
            len = 4;
        }
        int i = 1;
        for (; i < len && (p[i] & 0xC0) == 0x80; ++i)
            cp = (cp << 6) | (p[i] & 0x3F);
        p += i;
        Out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        if (Out.size() > kMaxNodeText)
            throw EXmlParseError("Node text too long");
    }
}

// The text content of the children of a node, entity references expanded
// from the internal entities they name; external entities contribute nothing.
void CollectText(std::string& Out, xmlNodePtr First, int Depth) {
    if (Depth > kXmlMaxEntityLevel)
        throw EXmlParseError("Entities nested too deeply");
    for (xmlNodePtr n = First; n; n = n->next) {
        switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (n->content)
                AppendLatin1(Out, n->content);
            break;
        case XML_ELEMENT_NODE:
            CollectText(Out, n->children, Depth);
            break;
        case XML_ENTITY_REF_NODE: {
            xmlEntityPtr ent = xmlGetDocEntity(n->doc, n->name);
            if (ent && ent->etype == XML_INTERNAL_GENERAL_ENTITY)
                CollectText(Out, ent->children, Depth + 1);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

TXmlNode XmlLoadDocument(const std::string& Bytes) {
    InitLibXml();
    if (Bytes.size() > static_cast<size_t>(INT32_MAX))
        throw EXmlParseError("Reply too large");
    // Before libxml2 sees the bytes: some of its work grows faster than they do.
    CheckXmlShape(Bytes);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        throw std::bad_alloc();
    xmlDocPtr doc;
    {
        TParseGuard guard;
        doc = ParseOnce(ctxt, Bytes, kBaseOptions);
        // Validate only against declarations the reply carries itself.
        if (doc && doc->intSubset && doc->intSubset->children) {
            xmlFreeDoc(doc);
            doc = ParseOnce(ctxt, Bytes, kBaseOptions | XML_PARSE_DTDVALID);
        }
    }
    xmlFreeParserCtxt(ctxt);
    if (!doc)
        throw EXmlParseError("Invalid XML");
    auto holder = std::make_shared<TXmlDocumentHolder>(doc);
    return TXmlNode(std::move(holder), doc);
}

TXmlNode TXmlNode::SelectSingleNode(const std::string& XPath) const {
    if (!FNode)
        return {};
    xmlXPathContextPtr ctx = xmlXPathNewContext(FDoc->Doc);
    if (!ctx)
        throw std::bad_alloc();
    ctx->node = static_cast<xmlNodePtr>(FNode);
    ctx->error = SilentXPathError;
    xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST XPath.c_str(), ctx);
    xmlXPathFreeContext(ctx);
    if (!res)
        throw EXmlParseError("Invalid node path: " + XPath);
    TXmlNode found;
    if (res->type == XPATH_NODESET) {
        if (res->nodesetval && res->nodesetval->nodeNr > 0)
            found = TXmlNode(FDoc, res->nodesetval->nodeTab[0]);
    } else {
        xmlXPathFreeObject(res);
        throw EXmlParseError("Not a node path: " + XPath);
    }
    xmlXPathFreeObject(res);
    return found;
}

std::string TXmlNode::Text() const {
    auto* n = static_cast<xmlNodePtr>(FNode);
    if (!n)
        return {};
    std::string out;
    switch (n->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        if (n->content)
            AppendLatin1(out, n->content);
        return out;
    case XML_ATTRIBUTE_NODE:
        CollectText(out, n->children, 0);
        return out;
    case XML_DOCUMENT_NODE:
        CollectText(out, xmlDocGetRootElement(FDoc->Doc), 0);
        break;
    default:
        CollectText(out, n->children, 0);
        break;
    }
    size_t b = 0, e = out.size();
    while (b < e && IsXmlBlank(out[b]))
        ++b;
    while (e > b && IsXmlBlank(out[e - 1]))
        --e;
    return out.substr(b, e - b);
}

std::string TXmlNode::Name() const {
    auto* n = static_cast<xmlNodePtr>(FNode);
    if (!n)
        return {};
    if (n->type == XML_DOCUMENT_NODE)
        return "#document";
    std::string out;
    if (n->name)
        AppendLatin1(out, n->name);
    return out;
}

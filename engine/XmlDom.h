#pragma once

#include "SysUtils.h"

#include <memory>
#include <string>

// The reply parser over libxml2, in place of the platform DOM.
//
// Reply bytes are 8-bit text in the program's code page; they are handed to
// the parser as ISO-8859-1 so every byte passes unchanged, whatever encoding
// the reply's declaration names, and node texts come back as those bytes.
// Nothing is fetched: no network, no file, no external entity or external
// document type. A document type is validated only when the reply declares
// one in itself (an internal subset).

class EXmlParseError : public Exception {
public:
    using Exception::Exception;
};

struct TXmlDocumentHolder;

// One node of a parsed document, or none. A node keeps its whole document
// alive for as long as any copy of it exists.
class TXmlNode {
public:
    TXmlNode() = default;

    bool Assigned() const { return FNode != nullptr; }
    explicit operator bool() const { return Assigned(); }

    // The first node the XPath expression selects, taken relative to this
    // node; none when it selects nothing. Raises EXmlParseError for an
    // expression that does not evaluate to a node set.
    TXmlNode SelectSingleNode(const std::string& XPath) const;

    // The text content (of an attribute: its value) as 8-bit text. Element
    // texts lose the white space around them, as the platform DOM gave them
    // for documents loaded without preserving white space. Characters outside
    // ISO-8859-1 (only possible through character references) become "?".
    // Raises EXmlParseError when entity expansion would exceed a bound.
    std::string Text() const;

    // The node's name ("response", "ID"), for diagnostics and tests.
    std::string Name() const;

private:
    friend TXmlNode XmlLoadDocument(const std::string& Bytes);
    TXmlNode(std::shared_ptr<TXmlDocumentHolder> Doc, void* Node)
        : FDoc(std::move(Doc)), FNode(Node) {}

    std::shared_ptr<TXmlDocumentHolder> FDoc;
    void* FNode = nullptr; // xmlNode*
};

// Parses Bytes; the result is the document node, from which absolute paths
// ("/response/...") are selected. Raises EXmlParseError when the text is not
// well-formed XML, not valid against the document type it declares, or
// beyond the bounds of XmlShape.h on its shape.
TXmlNode XmlLoadDocument(const std::string& Bytes);

#pragma once

#include <string_view>

// Bounds on the shape of a reply, checked on its bytes before libxml2 sees
// them. libxml2 (2.9) does work that grows with the square of some counts
// (each attribute of an element is checked against all earlier ones, each
// namespace declaration against the others, and each look-up in its
// dictionary of names takes longer with each distinct name it holds),
// and it does that work before any callback could stop it. The replies the
// server sends carry a handful of each.
constexpr int kXmlMaxAttributes = 64; // on one element, defaulted ones included
constexpr int kXmlMaxNamespaces = 32; // declarations in scope at any element
constexpr int kXmlMaxDepth = 64;      // elements nested in one another
// Distinct names in the document: of elements, attributes, entities and
// declarations, namespace URIs, and the short texts and attribute values that
// libxml2 keeps in the same dictionary (IDs among them).
constexpr int kXmlMaxNames = 4096;
// Entities within entities, as libxml2's own bound.
constexpr int kXmlMaxEntityLevel = 40;

// White space as XML has it; no locale involved.
inline bool IsXmlBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// Raises EXmlParseError when the text exceeds one of the bounds, also through
// the internal entities and attribute defaults it declares, or when it is so
// malformed that its shape cannot be followed (libxml2 would refuse it too).
void CheckXmlShape(std::string_view Text);

// The reply parser over libxml2: byte-exact texts, the encoding override,
// validation against an internal document type, nothing fetched, bounded
// entity expansion, node lifetime.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "XmlDom.h"

#include <functional>

using namespace enginetest;

namespace {

std::string TextAt(const std::string& Xml, const std::string& Path) {
    return XmlLoadDocument(Xml).SelectSingleNode(Path).Text();
}

} // namespace

TEST(XmlDom, DeclaredEncodingPlaysNoPart) {
    // Bytes that are a UTF-8 sequence, a lone high byte and Cyrillic in 1251
    // all come back as they were sent.
    const std::string body = "\xC3\xA9-\x80-\xC0\xFF";
    for (std::string decl : {"UTF-8", "utf-8", "windows-1251", "ISO-8859-5", "UTF-16", "bogus"}) {
        const std::string xml =
            "<?xml version='1.0' encoding='" + decl + "'?><r a='" + body + "'>" + body + "</r>";
        ASSERT_NO_THROW(XmlLoadDocument(xml)) << decl;
        EXPECT_EQ(TextAt(xml, "/r"), body) << decl;
        EXPECT_EQ(TextAt(xml, "/r/@a"), body) << decl;
    }
}

TEST(XmlDom, EveryHighByteRoundTrips) {
    std::string all;
    for (int b = 0x80; b <= 0xFF; ++b)
        all.push_back(static_cast<char>(b));
    const std::string xml = "<r><t n='" + all + "'>" + all + "</t></r>";
    EXPECT_EQ(TextAt(xml, "/r/t"), all);
    EXPECT_EQ(TextAt(xml, "/r/t/@n"), all);
    EXPECT_EQ(TextAt(xml, "/r"), all);
}

TEST(XmlDom, CharacterReferences) {
    EXPECT_EQ(TextAt("<r>&#xE9;&#233;&amp;&lt;&apos;</r>", "/r"), "\xE9\xE9&<'");
    // Outside the 8-bit range there is no byte for it.
    EXPECT_EQ(TextAt("<r>&#x20AC;1</r>", "/r"), "?1");
}

TEST(XmlDom, ElementTextsLoseSurroundingWhiteSpace) {
    const std::string xml = "<response>\n  <status>\n    <statusmessage>\n      Hello  world\n"
                            "    </statusmessage>\n  </status>\n</response>\n";
    EXPECT_EQ(TextAt(xml, "/response/status/statusmessage"), "Hello  world");
    EXPECT_EQ(TextAt("<r a=' x '/>", "/r/@a"), " x ");
}

TEST(XmlDom, NotWellFormedIsRefused) {
    for (std::string bad : {"", "not xml", "<r>", "<r></s>", "<a/><b/>", "\xFF\xFE<r/>",
                            "<?xml version='1.0'?>", "<r>&undefined;</r>"})
        EXPECT_THROW(XmlLoadDocument(bad), EXmlParseError) << bad;
}

TEST(XmlDom, InternalDocumentTypeIsValidated) {
    const std::string dtd = "<!DOCTYPE r [<!ELEMENT r (t)><!ELEMENT t (#PCDATA)>"
                            "<!ATTLIST t n CDATA #REQUIRED>]>";
    EXPECT_EQ(TextAt(dtd + "<r><t n='1'>ok</t></r>", "/r/t"), "ok");
    EXPECT_THROW(XmlLoadDocument(dtd + "<r><t>no attribute</t></r>"), EXmlParseError);
    EXPECT_THROW(XmlLoadDocument(dtd + "<r><t n='1'/><t n='2'/></r>"), EXmlParseError);
    EXPECT_THROW(XmlLoadDocument(dtd + "<r><u/></r>"), EXmlParseError);
}

TEST(XmlDom, ExternalDocumentTypeIsNotFetched) {
    // The named file would make the document invalid; it is neither read nor
    // used, so the document parses unvalidated.
    TTempDir dir;
    const std::string dtd = dir.Write("r.dtd", "<!ELEMENT r (nothing)>");
    const std::string xml = "<!DOCTYPE r SYSTEM 'file://" + dtd + "'><r>text</r>";
    EXPECT_EQ(TextAt(xml, "/r"), "text");
    EXPECT_EQ(TextAt("<!DOCTYPE r SYSTEM 'http://192.0.2.1/r.dtd'><r>t</r>", "/r"), "t");
}

TEST(XmlDom, ExternalEntitiesAreNeitherFetchedNorSubstituted) {
    TTempDir dir;
    const std::string secret = dir.Write("secret.txt", "SECRET-CONTENT");
    const std::string decls[] = {
        // Not validated: the reference stays unresolved.
        "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret + "'>]>",
        // Validated: the loader refuses the file.
        "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY x SYSTEM 'file://" + secret + "'>]>",
    };
    for (const auto& decl : decls) {
        const std::string xml = decl + "<r>a&x;b</r>";
        try {
            const std::string text = TextAt(xml, "/r");
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        } catch (const EXmlParseError&) {
            // Refusing the reply is fine too.
        }
    }
    // A parameter entity in the internal subset is not loaded either.
    const std::string pe = "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY % p SYSTEM 'file://" +
                           secret + "'>%p;]><r>t</r>";
    try {
        EXPECT_EQ(TextAt(pe, "/r"), "t");
    } catch (const EXmlParseError&) {
    }
}

TEST(XmlDom, InternalEntitiesExpand) {
    const std::string xml = "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY e 'v\xE9'>"
                            "<!ENTITY f '&e;&e;'>]><r>a&f;b</r>";
    EXPECT_EQ(TextAt(xml, "/r"), "av\xE9v\xE9"
                                 "b");
}

TEST(XmlDom, BillionLaughsIsRefused) {
    std::string xml = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY l0 'lol'>";
    for (int i = 1; i <= 9; ++i) {
        xml += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            xml += "&l" + std::to_string(i - 1) + ";";
        xml += "'>";
    }
    xml += "]><r>&l9;</r>";
    EXPECT_THROW(TextAt(xml, "/r"), EXmlParseError);
}

TEST(XmlDom, NodeKeepsItsDocumentAlive) {
    TXmlNode data;
    {
        TXmlNode doc = XmlLoadDocument("<response><data><Session ID='42'/></data></response>");
        data = doc.SelectSingleNode("/response/data");
    }
    ASSERT_TRUE(data);
    EXPECT_EQ(data.Name(), "data");
    EXPECT_EQ(data.SelectSingleNode("./Session/@ID").Text(), "42");
    EXPECT_FALSE(data.SelectSingleNode("./nothing"));
    EXPECT_EQ(TXmlNode().SelectSingleNode("/x").Text(), "");
}

TEST(XmlDom, PathsAreAbsoluteFromTheRoot) {
    const TXmlNode doc = XmlLoadDocument("<other><status><statusmessage>m</statusmessage>"
                                         "</status></other>");
    EXPECT_FALSE(doc.SelectSingleNode("/response/status/statusmessage"));
    EXPECT_TRUE(doc.SelectSingleNode("/other/status/statusmessage"));
    EXPECT_THROW(doc.SelectSingleNode("count(/other)"), EXmlParseError);
}

namespace {

// An element carrying Count attributes made by Item(i).
std::string ManyOn(const std::string& Name, int Count, const std::function<std::string(int)>& Item,
                   const std::string& Inner = "") {
    std::string x = "<" + Name;
    for (int i = 0; i < Count; ++i)
        x += " " + Item(i);
    return x + ">" + Inner + "</" + Name + ">";
}

std::string Attr(int i) {
    return "a" + std::to_string(i) + "='v'";
}

std::string NsDecl(int i) {
    return "xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
}

// Count elements nested in one another.
std::string Nested(int Count, const std::string& Inner = "") {
    std::string x;
    for (int i = 0; i < Count; ++i)
        x += "<e>";
    x += Inner;
    for (int i = 0; i < Count; ++i)
        x += "</e>";
    return x;
}

// Count siblings made by Item(i).
std::string Siblings(int Count, const std::function<std::string(int)>& Item) {
    std::string x;
    for (int i = 0; i < Count; ++i)
        x += Item(i);
    return x;
}

std::string ElementNamed(int i) {
    return "<n" + std::to_string(i) + "/>";
}

std::string WithId(int i) {
    return "<a xml:id='i" + std::to_string(i) + "'/>";
}

// A text of three letters of its own.
std::string ShortText(int i) {
    return std::string("<a>") + char('a' + i % 26) + char('a' + i / 26 % 26) + char('a' + i / 676) +
           "</a>";
}

// Declares the attributes a0 to a<Count - 1> of the element Name.
std::string AttList(const std::string& Name, int Count) {
    std::string x = "<!ATTLIST " + Name;
    for (int i = 0; i < Count; ++i)
        x += " a" + std::to_string(i) + " CDATA #IMPLIED";
    return x + ">";
}

// A valid document whose entity n holds Markup, referenced at Reference.
std::string WithEntity(const std::string& Markup, const std::string& Reference,
                       const std::string& Declarations = "") {
    return "<!DOCTYPE r [<!ELEMENT r ANY><!ELEMENT e ANY>" + Declarations + "<!ENTITY n \"" +
           Markup + "\">]><r>" + Reference + "</r>";
}

} // namespace

TEST(XmlDom, ShapesWhoseParsingOutgrowsTheReplyAreBounded) {
    // Each shape once at its bound, accepted, and once just past it, refused
    // before libxml2 does work that grows faster than the reply.
    struct TCase {
        const char* Name;
        std::string AtBound;
        std::string Over;
        std::string Message;
    } cases[] = {
        {"attributes on one element", ManyOn("r", 64, Attr), ManyOn("r", 65, Attr),
         "Element with more than 64 attributes"},
        {"attributes defaulted by the document type",
         "<!DOCTYPE r [<!ELEMENT r EMPTY>" + AttList("r", 62) + "<!ATTLIST r d1 CDATA 'x' d2 " +
             "CDATA 'y'>]>" + ManyOn("r", 62, Attr),
         "<!DOCTYPE r [<!ELEMENT r EMPTY>" + AttList("r", 62) + "<!ATTLIST r d1 CDATA 'x' d2 " +
             "CDATA 'y'>]>" + ManyOn("r", 63, Attr),
         "Element with more than 64 attributes"},
        {"attributes defaulted through a parameter entity",
         "<!DOCTYPE r [<!ELEMENT r EMPTY>" + AttList("r", 62) +
             "<!ENTITY % d \"<!ATTLIST r d1 CDATA 'x' d2 CDATA 'y'>\">%d;]>" +
             ManyOn("r", 62, Attr),
         "<!DOCTYPE r [<!ELEMENT r EMPTY>" + AttList("r", 62) +
             "<!ENTITY % d \"<!ATTLIST r d1 CDATA 'x' d2 CDATA 'y'>\">%d;]>" +
             ManyOn("r", 63, Attr),
         "Element with more than 64 attributes"},
        {"namespace declarations on one element", ManyOn("r", 32, NsDecl), ManyOn("r", 33, NsDecl),
         "More than 32 namespace declarations in scope"},
        {"namespace declarations down a branch",
         ManyOn("r", 16, NsDecl, ManyOn("s", 16, [](int i) { return NsDecl(i + 100); })),
         ManyOn("r", 16, NsDecl, ManyOn("s", 17, [](int i) { return NsDecl(i + 100); })),
         "More than 32 namespace declarations in scope"},
        // What an element declares goes out of scope with it.
        {"namespace declarations on siblings",
         "<r>" + ManyOn("s", 32, NsDecl) + ManyOn("s", 32, NsDecl) + "</r>",
         "<r>" + ManyOn("s", 32, NsDecl) + ManyOn("s", 33, NsDecl) + "</r>",
         "More than 32 namespace declarations in scope"},
        {"nesting", "<r>" + Nested(63) + "</r>", "<r>" + Nested(64) + "</r>",
         "Elements nested more than 64 deep"},
        {"nesting through an entity", WithEntity(Nested(32), Nested(31, "&n;")),
         WithEntity(Nested(32), Nested(32, "&n;")), "Elements nested more than 64 deep"},
        // The entity's text writes its first "<" as a character reference.
        {"markup in an entity",
         WithEntity("&#60;" + ManyOn("e", 64, Attr).substr(1), "&n;", AttList("e", 64)),
         WithEntity("&#60;" + ManyOn("e", 65, Attr).substr(1), "&n;", AttList("e", 64)),
         "Element with more than 64 attributes"},
        {"declared attributes", "<!DOCTYPE r [<!ELEMENT r EMPTY>" + AttList("r", 64) + "]><r/>",
         "<!DOCTYPE r [<!ELEMENT r EMPTY>" + AttList("r", 65) + "]><r/>",
         "Element with more than 64 attributes"},
        // The root's name and 4095 others.
        {"element names", "<r>" + Siblings(4095, ElementNamed) + "</r>",
         "<r>" + Siblings(4096, ElementNamed) + "</r>", "More than 4096 distinct names"},
        // Besides r, a and xml:id.
        {"IDs", "<r>" + Siblings(4093, WithId) + "</r>", "<r>" + Siblings(4094, WithId) + "</r>",
         "More than 4096 distinct names"},
        {"short texts", "<r>" + Siblings(4094, ShortText) + "</r>",
         "<r>" + Siblings(4095, ShortText) + "</r>", "More than 4096 distinct names"},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(XmlLoadDocument(c.AtBound)) << c.Name;
        try {
            XmlLoadDocument(c.Over);
            ADD_FAILURE() << c.Name << ": accepted";
        } catch (const EXmlParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
        }
    }
}
